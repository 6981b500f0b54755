// Linux back end: the HTTPS POST through libcurl (easy interface, one blocking transfer), loaded
// when the first request opens.
#include "platform/https.h"

#include <curl/curl.h>
#include <signal.h>

#include <ctime>
#include <memory>
#include <string>

#include "platform/linux/ondemand.h"

namespace zyvrel::platform {

namespace {

// The libcurl functions used here, typed as curl.h declares them.
struct CurlApi {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_global_cleanup) global_cleanup = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
};

// libcurl, loaded on the first call; null when it cannot be.
const CurlApi* Curl() {
  static const CurlApi* const api = []() -> const CurlApi* {
    static CurlApi a;
    void* lib = OpenOnDemand("libcurl.so.4");
    if (!lib) return nullptr;
    const bool ok = BindOnDemand(lib, "curl_global_init", &a.global_init) &&
                    BindOnDemand(lib, "curl_global_cleanup", &a.global_cleanup) &&
                    BindOnDemand(lib, "curl_easy_init", &a.easy_init) &&
                    BindOnDemand(lib, "curl_easy_setopt", &a.easy_setopt) &&
                    BindOnDemand(lib, "curl_easy_perform", &a.easy_perform) &&
                    BindOnDemand(lib, "curl_easy_getinfo", &a.easy_getinfo) &&
                    BindOnDemand(lib, "curl_easy_cleanup", &a.easy_cleanup) &&
                    BindOnDemand(lib, "curl_slist_append", &a.slist_append) &&
                    BindOnDemand(lib, "curl_slist_free_all", &a.slist_free_all);
    return ok ? &a : nullptr;
  }();
  return api;
}

constexpr long kConnectSeconds = 30;
constexpr long kTransferSeconds = 120;

// Header lines that take away what libcurl would add on its own: "Accept: */*", and
// "Expect: 100-continue" before a larger body. An empty value removes the header.
constexpr const char* kRemovedHeaders[] = {"Accept:", "Expect:"};

bool AppendHeader(curl_slist** list, const char* line) {
  curl_slist* grown = Curl()->slist_append(*list, line);
  if (!grown) return false;
  *list = grown;
  return true;
}

// Each CR LF (or lone LF) separated line of text, empty lines left out.
bool AppendHeaderLines(curl_slist** list, const char* text) {
  std::string line;
  for (const char* p = text ? text : "";; ++p) {
    if (*p == '\r' || *p == '\n' || *p == 0) {
      if (!line.empty() && !AppendHeader(list, line.c_str())) return false;
      line.clear();
      if (*p == 0) return true;
    } else {
      line += *p;
    }
  }
}

}  // namespace

struct HttpsRequest {
  CURL* curl = nullptr;
  curl_slist* headers = nullptr;
  bool globalInit = false;
  HttpsSink sink = nullptr;
  void* context = nullptr;
  bool stopped = false;  // the sink refused more
};

namespace {

// Holds SIGPIPE back from the calling thread while a transfer runs, so a write to a connection the
// server has closed fails instead of ending the process; one raised meanwhile is taken away.
class SigpipeHold {
 public:
  SigpipeHold() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    held_ = pthread_sigmask(SIG_BLOCK, &pipe_, &old_) == 0;
  }
  ~SigpipeHold() {
    if (!held_) return;
    sigset_t pending;
    if (!sigismember(&old_, SIGPIPE) && sigpending(&pending) == 0 &&
        sigismember(&pending, SIGPIPE)) {
      const timespec now = {0, 0};
      sigtimedwait(&pipe_, nullptr, &now);
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeHold(const SigpipeHold&) = delete;
  SigpipeHold& operator=(const SigpipeHold&) = delete;

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool held_ = false;
};

size_t WriteBody(char* data, size_t size, size_t count, void* user) {
  auto* request = static_cast<HttpsRequest*>(user);
  const size_t n = size * count;
  if (n == 0) return 0;
  if (!request->sink(request->context, data, n)) {
    request->stopped = true;
    return 0;  // anything but n ends the transfer with CURLE_WRITE_ERROR
  }
  return n;
}

// Applies every option of the request; the first that fails gives its code.
CURLcode Configure(HttpsRequest* r, const HttpsPostSetup& s) {
  CURL* c = r->curl;
  const std::string url =
      std::string("https://") + s.target.host + ":" + std::to_string(s.target.port) + s.path;
  const bool ownCa = s.target.caFile && s.target.caFile[0];
  CURLcode rc = CURLE_OK;
  auto set = [&rc](CURLcode result) {
    if (rc == CURLE_OK) rc = result;
  };
  set(Curl()->easy_setopt(c, CURLOPT_URL, url.c_str()));
  // HTTPS only, also after a redirect (which is not followed anyway).
  set(Curl()->easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https"));
  set(Curl()->easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https"));
  set(Curl()->easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L));
  set(Curl()->easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L));
  set(Curl()->easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L));
  set(Curl()->easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)));
  if (ownCa) {
    // The given bundle alone: no system folder of certificates beside it.
    set(Curl()->easy_setopt(c, CURLOPT_CAINFO, s.target.caFile));
    set(Curl()->easy_setopt(c, CURLOPT_CAPATH, static_cast<const char*>(nullptr)));
  }
  set(Curl()->easy_setopt(
      c, CURLOPT_HTTP_VERSION,
      static_cast<long>(s.allowHttp2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1)));
  set(Curl()->easy_setopt(c, CURLOPT_POST, 1L));
  set(Curl()->easy_setopt(c, CURLOPT_USERAGENT, s.agent ? s.agent : ""));
  set(Curl()->easy_setopt(c, CURLOPT_HTTPHEADER, r->headers));
  set(Curl()->easy_setopt(c, CURLOPT_NOSIGNAL, 1L));
  set(Curl()->easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kConnectSeconds));
  set(Curl()->easy_setopt(c, CURLOPT_TIMEOUT, kTransferSeconds));
  set(Curl()->easy_setopt(c, CURLOPT_WRITEFUNCTION, &WriteBody));
  set(Curl()->easy_setopt(c, CURLOPT_WRITEDATA, r));
  return rc;
}

}  // namespace

HttpsRequest* OpenHttpsPost(const HttpsPostSetup& setup, HttpsFailure* failure, int* err) {
  std::unique_ptr<HttpsRequest, HttpsClose> request(new HttpsRequest);
  *failure = HttpsFailure::Open;
  if (!Curl()) {
    *err = static_cast<int>(CURLE_FAILED_INIT);  // libcurl is not installed
    return nullptr;
  }
  const CURLcode init = Curl()->global_init(CURL_GLOBAL_DEFAULT);
  if (init != CURLE_OK) {
    *err = static_cast<int>(init);
    return nullptr;
  }
  request->globalInit = true;
  request->curl = Curl()->easy_init();
  if (!request->curl) {
    *err = static_cast<int>(CURLE_FAILED_INIT);
    return nullptr;
  }
  bool headersOk = AppendHeader(&request->headers, setup.contentType) &&
                   AppendHeaderLines(&request->headers, setup.extraHeaders);
  for (const char* removed : kRemovedHeaders) {
    headersOk = headersOk && AppendHeader(&request->headers, removed);
  }
  const CURLcode rc = headersOk ? Configure(request.get(), setup) : CURLE_OUT_OF_MEMORY;
  if (rc != CURLE_OK) {
    *failure = HttpsFailure::OpenRequest;
    *err = static_cast<int>(rc);
    return nullptr;
  }
  *failure = HttpsFailure::None;
  *err = 0;
  return request.release();
}

HttpsOutcome SendHttpsPost(HttpsRequest* request, const void* body, int32_t len, HttpsSink sink,
                           void* context) {
  HttpsOutcome out;
  CURL* c = request->curl;
  request->sink = sink;
  request->context = context;
  request->stopped = false;
  static const char kNoBody[] = "";
  CURLcode rc = Curl()->easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                                    static_cast<curl_off_t>(len > 0 ? len : 0));
  if (rc == CURLE_OK) {
    rc = Curl()->easy_setopt(c, CURLOPT_POSTFIELDS, len > 0 && body ? body : kNoBody);
  }
  if (rc == CURLE_OK) {
    const SigpipeHold hold;
    rc = Curl()->easy_perform(c);
  }
  long status = 0;
  if (Curl()->easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) status = 0;
  out.status = static_cast<int>(status);
  out.err = static_cast<int>(rc);
  if (rc == CURLE_OK) {
    out.failure = HttpsFailure::None;
  } else if (request->stopped) {
    out.failure = HttpsFailure::SinkStopped;
  } else if (status != 0) {
    out.failure = HttpsFailure::Read;  // the status line came; the body did not
  } else if (rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_RESOLVE_PROXY ||
             rc == CURLE_COULDNT_CONNECT) {
    out.failure = HttpsFailure::Connect;
  } else {
    out.failure = HttpsFailure::Send;  // TLS, the server's certificate, the network, time
  }
  return out;
}

void CloseHttpsPost(HttpsRequest* request) {
  if (!request) return;
  if (request->curl) Curl()->easy_cleanup(request->curl);
  if (request->headers) Curl()->slist_free_all(request->headers);
  if (request->globalInit) Curl()->global_cleanup();
  delete request;
}

}  // namespace zyvrel::platform
