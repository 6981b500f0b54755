// Win32 back end: the HTTPS POST through WinINet (synchronous calls: session, connection,
// request, send, status, body reads). The server's certificate is checked against the system's
// store; no check is ever switched off. A watchdog thread closes the request when the whole
// transfer outlasts its time limit, which makes a blocked WinINet call return.
#include "platform/https.h"

#include <windows.h>
#include <wininet.h>

#include <atomic>
#include <memory>
#include <string>

namespace zyvrel::platform {

namespace {

constexpr DWORD kConnectMs = 30 * 1000;
constexpr DWORD kTransferMs = 120 * 1000;

// RELOAD, EXISTING_CONNECT, NO_CACHE_WRITE and SECURE (0xA4800000), and no redirects: a reply
// that points elsewhere must not take the report (the crash dump) with it to another address.
constexpr DWORD kRequestFlags = INTERNET_FLAG_RELOAD | INTERNET_FLAG_EXISTING_CONNECT |
                                INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_SECURE |
                                INTERNET_FLAG_NO_AUTO_REDIRECT;
// HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER.
constexpr DWORD kStatusQuery = HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER;

constexpr DWORD kReadChunk = 32768;

void SetTimeout(HINTERNET handle, DWORD option, DWORD ms) {
  InternetSetOptionW(handle, option, &ms, sizeof ms);
}

// Closes the handle held in slot once, whichever thread comes first.
void CloseOnce(std::atomic<HINTERNET>* slot) {
  if (HINTERNET h = slot->exchange(nullptr)) InternetCloseHandle(h);
}

}  // namespace

struct HttpsRequest {
  HINTERNET session = nullptr;
  HINTERNET connection = nullptr;
  // Also closed by the watchdog when the time limit passes.
  std::atomic<HINTERNET> request{nullptr};
  std::string headers;
};

namespace {

// Waits until the transfer is done or its time is up; then closes the request, so the call
// that blocks on it fails.
struct Watchdog {
  HttpsRequest* request = nullptr;
  HANDLE done = nullptr;
  HANDLE thread = nullptr;

  static DWORD WINAPI Run(void* param) {
    auto* self = static_cast<Watchdog*>(param);
    if (WaitForSingleObject(self->done, kTransferMs) == WAIT_TIMEOUT) {
      CloseOnce(&self->request->request);
    }
    return 0;
  }

  explicit Watchdog(HttpsRequest* r) : request(r) {
    done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (done) thread = CreateThread(nullptr, 0, &Run, this, 0, nullptr);
  }
  ~Watchdog() {
    if (thread) {
      SetEvent(done);
      WaitForSingleObject(thread, INFINITE);
      CloseHandle(thread);
    }
    if (done) CloseHandle(done);
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
};

}  // namespace

HttpsRequest* OpenHttpsPost(const HttpsPostSetup& setup, HttpsFailure* failure, int* err) {
  std::unique_ptr<HttpsRequest, HttpsClose> r(new HttpsRequest);
  r->session = InternetOpenA(setup.agent ? setup.agent : "", INTERNET_OPEN_TYPE_PRECONFIG, nullptr,
                             nullptr, 0);
  if (!r->session) {
    *failure = HttpsFailure::Open;
    *err = static_cast<int>(GetLastError());
    return nullptr;
  }
  if (setup.allowHttp2) {
    // HTTP/2 where the system offers it; the result does not matter.
    DWORD protocols = HTTP_PROTOCOL_FLAG_HTTP2;
    InternetSetOptionW(r->session, INTERNET_OPTION_ENABLE_HTTP_PROTOCOL, &protocols,
                       sizeof protocols);
  }
  SetTimeout(r->session, INTERNET_OPTION_CONNECT_TIMEOUT, kConnectMs);
  SetTimeout(r->session, INTERNET_OPTION_SEND_TIMEOUT, kTransferMs);
  SetTimeout(r->session, INTERNET_OPTION_RECEIVE_TIMEOUT, kTransferMs);
  const int port = setup.target.port;
  if (port < 1 || port > 65535) {
    *failure = HttpsFailure::Connect;
    *err = ERROR_INVALID_PARAMETER;
    return nullptr;
  }
  r->connection = InternetConnectA(r->session, setup.target.host ? setup.target.host : "",
                                   static_cast<INTERNET_PORT>(port), nullptr, nullptr,
                                   INTERNET_SERVICE_HTTP, 0, 0);
  if (!r->connection) {
    *failure = HttpsFailure::Connect;
    *err = static_cast<int>(GetLastError());
    return nullptr;
  }
  HINTERNET request = HttpOpenRequestA(r->connection, "POST", setup.path ? setup.path : "/",
                                       "HTTP/1.1", nullptr, nullptr, kRequestFlags, 0);
  if (!request) {
    *failure = HttpsFailure::OpenRequest;
    *err = static_cast<int>(GetLastError());
    return nullptr;
  }
  r->request.store(request);
  r->headers = setup.contentType ? setup.contentType : "";
  if (setup.extraHeaders && setup.extraHeaders[0]) {
    r->headers += "\r\n";
    r->headers += setup.extraHeaders;
  }
  *failure = HttpsFailure::None;
  *err = 0;
  return r.release();
}

HttpsOutcome SendHttpsPost(HttpsRequest* r, const void* body, int32_t len, HttpsSink sink,
                           void* context) {
  HttpsOutcome out;
  HINTERNET request = r->request.load();
  if (!request) {
    out.failure = HttpsFailure::Send;
    out.err = ERROR_INVALID_HANDLE;
    return out;
  }
  const Watchdog watchdog(r);
  static char kNoBody[] = "";
  void* data = len > 0 && body ? const_cast<void*>(body) : kNoBody;
  if (!HttpSendRequestA(request, r->headers.c_str(), static_cast<DWORD>(r->headers.size()), data,
                        static_cast<DWORD>(len > 0 && body ? len : 0))) {
    out.failure = HttpsFailure::Send;
    out.err = static_cast<int>(GetLastError());
    return out;
  }
  DWORD status = 0;
  DWORD size = sizeof status;
  HttpQueryInfoA(request, kStatusQuery, &status, &size, nullptr);
  out.status = static_cast<int>(status);
  auto chunk = std::make_unique<char[]>(kReadChunk);
  for (;;) {
    DWORD got = 0;
    if (!InternetReadFile(request, chunk.get(), kReadChunk, &got)) {
      out.failure = HttpsFailure::Read;
      out.err = static_cast<int>(GetLastError());
      break;
    }
    if (got == 0) break;
    if (!sink(context, chunk.get(), got)) {
      out.failure = HttpsFailure::SinkStopped;
      break;
    }
  }
  return out;
}

void CloseHttpsPost(HttpsRequest* r) {
  if (!r) return;
  CloseOnce(&r->request);
  if (r->connection) InternetCloseHandle(r->connection);
  if (r->session) InternetCloseHandle(r->session);
  delete r;
}

}  // namespace zyvrel::platform
