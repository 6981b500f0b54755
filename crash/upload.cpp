// The crash report's upload: the buffers, the base64url encoder, the form body and the POST with
// its trace lines and error texts. Runs in the report helper process (normal context).
#include "crash/upload.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "crash/crashstate.h"
#include "platform/filemap.h"
#include "platform/scope.h"
#include "support/startup.h"
#include "support/text.h"
#include "support/trace.h"

// The report service, set when the program is built (see CMakeLists.txt).
#ifndef ZYVREL_UPLOAD_HOST
#define ZYVREL_UPLOAD_HOST ""
#endif
#ifndef ZYVREL_UPLOAD_PORT
#define ZYVREL_UPLOAD_PORT 443
#endif
#ifndef ZYVREL_UPLOAD_CA_FILE
#define ZYVREL_UPLOAD_CA_FILE ""
#endif

namespace zyvrel {

extern const char kUploadHost[] = ZYVREL_UPLOAD_HOST;
extern const int kUploadPort = ZYVREL_UPLOAD_PORT;
extern const char kUploadCaFile[] = ZYVREL_UPLOAD_CA_FILE;

namespace {

constexpr char kContentType[] = "Content-Type: application/x-www-form-urlencoded";
constexpr int kTracedBodyBytes = 300;

constexpr char kBase64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Adapts the reader to SendHttpsPost's callback: context is the ResponseReader that HttpPostTo
// passes along with it. A false return means the buffer could not grow, and MakeRoom has already
// written the error text by then.
bool Sink(void* context, const void* data, size_t n) {
  return TakeResponseBytes(static_cast<ResponseReader*>(context), data, n);
}

// The room check before each read: less than kResponseCommit bytes free grows the buffer.
bool MakeRoom(ResponseReader* reader) {
  VBuf& b = reader->buf;
  if (b.committed - b.used >= kResponseCommit) return true;
  // Cleared first so that the number in the error text comes from this Grow and not from an
  // earlier failed call.
  errno = 0;
  if (b.Grow(kResponseCommit)) return true;
  reader->error->Assign(FmtTmpA("vbuf grow err %d\n", errno));
  return false;
}

}  // namespace

uint8_t* ByteBuf::Alloc(uint32_t n) {
  // Freed before the size check and malloc, so both null returns leave the buffer empty with cap
  // and len 0.
  Free();
  if (n == 0) return nullptr;
  auto* p = static_cast<uint8_t*>(malloc(n));
  if (!p) return nullptr;
  ptr = p;
  cap = n;
  // The two ranges may overlap: n = 1 clears the same byte twice, n = 3 clears the middle byte
  // twice. For n = 5 bytes 0, 1, 3 and 4 are cleared and byte 2 stays uninitialised.
  const uint32_t edge = n < 2 ? n : 2;
  memset(p, 0, edge);
  memset(p + n - edge, 0, edge);
  return p;
}

void ByteBuf::Set(const void* p, uint32_t n) {
  // p must not point into this buffer, since Alloc releases the old bytes before the copy. A null
  // p with n > 0 leaves an allocated buffer whose len is 0.
  if (Alloc(n) && p) {
    memcpy(ptr, p, n);
    len = n;
  }
}

void ByteBuf::Free() {
  free(ptr);
  ptr = nullptr;
  cap = len = 0;
}

void OwnedStr::Assign(const char* s) {
  // Without this test Free would release the very text about to be copied. Only the start of the
  // held text is recognised, so s must not point further inside it.
  if (s && s == text) return;
  Free();
  if (!s) return;
  const size_t n = strlen(s);
  text = new char[n + 1];
  memcpy(text, s, n + 1);
}

int32_t OwnedStr::Length() {
  // The result is kept until Free resets len to -1, so a change made directly through text after
  // the first call is not noticed.
  if (len < 0) len = text ? static_cast<int32_t>(strnlen(text, INT32_MAX)) : 0;
  return len;
}

void OwnedStr::Free() {
  delete[] text;
  text = nullptr;
  len = -1;
}

int Base64Url(const void* data, uint32_t n, char* out) {
  const auto* p = static_cast<const uint8_t*>(data);
  char* o = out;
  uint32_t i = 0;
  // i never passes n, so the unsigned n - i cannot wrap, while i + 3 could near the top of the
  // range. Example: 4D 61 6E gives v = 0x4D616E, split into 19, 22, 5, 46, which reads "TWFu".
  for (; n - i >= 3; i += 3) {
    const uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    *o++ = kBase64Url[v >> 18];
    *o++ = kBase64Url[(v >> 12) & 63];
    *o++ = kBase64Url[(v >> 6) & 63];
    *o++ = kBase64Url[v & 63];
  }
  // The missing low bits are zero: a lone 4D gives 19 and 16, "TQ"; 4D 61 gives 19, 22 and 4,
  // "TWE".
  if (n - i == 1) {
    const uint32_t v = uint32_t{p[i]} << 16;
    *o++ = kBase64Url[v >> 18];
    *o++ = kBase64Url[(v >> 12) & 63];
  } else if (n - i == 2) {
    const uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8);
    *o++ = kBase64Url[v >> 18];
    *o++ = kBase64Url[(v >> 12) & 63];
    *o++ = kBase64Url[(v >> 6) & 63];
  }
  *o = 0;
  return static_cast<int>(o - out);
}

uint64_t UploadBodyBytes(const char* fname, const char* version, uint32_t n) {
  // n is widened before the addition, which would wrap in 32 bits for the two largest values. With
  // a 5-byte name, a 3-byte version and n = 4 this gives 17 + 5 + 3 + 8 + 1 = 34, two more than is
  // written, as the last group is not filled up.
  return 17 + strlen(fname) + strlen(version) + 4 * ((uint64_t{n} + 2) / 3) + 1;
}

bool TakeResponseBytes(ResponseReader* reader, const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  VBuf& b = reader->buf;
  while (n > 0) {
    // Guarantees at least kResponseCommit free bytes, so each pass makes progress; a block larger
    // than the room is split over several passes.
    if (!MakeRoom(reader)) return false;
    const size_t room = b.committed - b.used;
    const size_t take = n < room ? n : room;
    memcpy(b.base + b.used, p, take);
    b.used += static_cast<uint32_t>(take);
    p += take;
    n -= take;
  }
  return true;
}

bool FinishResponse(ResponseReader* reader, ByteBuf* response) {
  if (!MakeRoom(reader)) return false;
  VBuf& b = reader->buf;
  // The room check has made the byte at used part of the committed memory, so copying used + 1
  // bytes stays inside it. That extra byte has no meaning until it is overwritten with the
  // terminator below.
  response->Set(b.base, b.used + 1);
  if (response->ptr) {
    response->ptr[b.used] = 0;
    response->len = b.used;
  }
  return true;
}

bool AllowsHttp2(uint32_t osMajorVersion) {
  return osMajorVersion >= 10;
}

int HttpPostTo(const platform::HttpsTarget& target, const char* path, const void* body, int32_t len,
               ByteBuf* response, OwnedStr* error) {
  ResponseReader reader;
  reader.error = error;
  platform::HttpsPostSetup setup;
  setup.target = target;
  setup.path = path;
  setup.contentType = kContentType;
  setup.extraHeaders = UploadHeaders.c_str();
  setup.agent = UploadAgent.c_str();
  setup.allowHttp2 = AllowsHttp2(OsVersion.majorVersion);

  platform::HttpsFailure failure = platform::HttpsFailure::None;
  int err = 0;
  std::unique_ptr<platform::HttpsRequest, platform::HttpsClose> request(
      platform::OpenHttpsPost(setup, &failure, &err));
  if (!request) {
    const char* text = failure == platform::HttpsFailure::Open      ? "InternetOpen err %d\n"
                       : failure == platform::HttpsFailure::Connect ? "InternetConnect err %d\n"
                                                                    : "HttpOpenRequest err %d\n";
    error->Assign(FmtTmpA(text, err));
    return 0;
  }
  // The count is the precision of %.*s, so the body needs no terminator. It must not be negative:
  // printf treats a negative precision as none and would read on to a zero byte.
  const int32_t shown = len < 0 || !body ? 0 : len < kTracedBodyBytes ? len : kTracedBodyBytes;
  DbgLog("host=%s path=%s data_len=%d data=%.*s\n", target.host, path, len, shown,
         body ? static_cast<const char*>(body) : "");

  const platform::HttpsOutcome out =
      platform::SendHttpsPost(request.get(), body, len, &Sink, &reader);
  switch (out.failure) {
    // A connection failure can also be reported at this stage, and it gets the same text as one
    // from OpenHttpsPost; the other early failures count as send errors.
    case platform::HttpsFailure::Connect:
      error->Assign(FmtTmpA("InternetConnect err %d\n", out.err));
      return 0;
    case platform::HttpsFailure::Open:
    case platform::HttpsFailure::OpenRequest:
    case platform::HttpsFailure::Send:
      error->Assign(FmtTmpA("HttpSendRequest err %d\n", out.err));
      return 0;
    case platform::HttpsFailure::None:
    // A failure while the body arrives does not discard the status: it is still traced and
    // returned, while response stays as the caller passed it.
    case platform::HttpsFailure::Read:
    case platform::HttpsFailure::SinkStopped:
      break;
  }
  DbgLog("status=%d\n", out.status);
  if (out.failure == platform::HttpsFailure::Read) {
    error->Assign(FmtTmpA("InternetReadFile err %d\n", out.err));
  } else if (out.failure == platform::HttpsFailure::None) {
    // The result is not needed: when the buffer cannot grow, error already holds the text, and the
    // status is returned either way.
    FinishResponse(&reader, response);
  }  // SinkStopped: the sink has set its text
  return out.status;
}

int HttpPost(const char* host, const char* path, const void* body, int32_t len, ByteBuf* response,
             OwnedStr* error) {
  platform::HttpsTarget target;
  target.host = host;
  target.port = kUploadPort;
  target.caFile = kUploadCaFile;
  return HttpPostTo(target, path, body, len, response, error);
}

int UploadReport() {
  if (!kUploadHost[0]) {
    DbgLog("upload not available\n");
    return 0;
  }
  const wchar_t* dumpPath = CrashState.dumpPath;
  platform::FileView view;
  if (!dumpPath || !dumpPath[0] ||
      !platform::MapWholeFile(dumpPath, &view, platform::Links::Refuse)) {
    return 0;
  }
  // Declared right after the mapping succeeds, so every later return unmaps the view, and only
  // after the post has finished.
  ScopeExit unmap([&view] { platform::UnmapFile(&view); });
  const char* fname = WtoU8Tmp(CrashState.dumpName ? CrashState.dumpName : L"");
  const char* version = CrashState.version ? CrashState.version : "";
  // Must come before the cast below, which would otherwise cut a larger size down to its low 32
  // bits.
  if (view.size > UINT32_MAX) return 0;
  const auto n = static_cast<uint32_t>(view.size);
  // The length goes out as a 32-bit signed count.
  const uint64_t bytes = UploadBodyBytes(fname, version, n);
  // This limit also keeps Base64Url's int result and the sum pos + m in range, as both stay below
  // bytes.
  if (bytes > static_cast<uint64_t>(INT32_MAX)) return 0;

  ByteBuf body;
  char* text = reinterpret_cast<char*>(body.Alloc(static_cast<uint32_t>(bytes)));
  if (!text) return 0;
  const int pos = snprintf(text, bytes, "fname=%s&ver=%s&data=", fname, version);
  if (pos < 0 || static_cast<uint64_t>(pos) >= bytes) return 0;
  // Starts on the terminator snprintf wrote, so the encoded text joins directly onto "data=" and
  // Base64Url ends the whole body with its own.
  const int m = Base64Url(view.data, n, text + pos);

  ByteBuf response;
  OwnedStr error;
  // The outcome changes nothing: the status, the response and the error text are dropped.
  return HttpPost(kUploadHost, kUploadPath, text, pos + m, &response, &error);
}

}  // namespace zyvrel
