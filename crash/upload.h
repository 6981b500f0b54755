// The crash report's upload: the form body that carries the compressed dump in base64url, and one
// HTTPS POST of it to the maker's report service after the user said Yes. Runs in the report
// helper process, never in the crashed one.
#pragma once

#include <cstdint>

#include "engine/vbuf.h"
#include "platform/https.h"

namespace zyvrel {

// A heap byte buffer (malloc/free). ptr is null when empty.
struct ByteBuf {
  uint8_t* ptr = nullptr;
  uint32_t cap = 0;  // bytes allocated
  uint32_t len = 0;  // bytes of data held

  ByteBuf() = default;
  ~ByteBuf() { Free(); }
  ByteBuf(const ByteBuf&) = delete;
  ByteBuf& operator=(const ByteBuf&) = delete;

  // Releases the data and clears the fields; for n = 0 returns null. Otherwise allocates n bytes
  // (null, fields still 0, when that fails), sets cap = n and zeroes the first and the last
  // min(n, 2) bytes, so a fresh buffer reads as an empty 8-bit or wide string.
  uint8_t* Alloc(uint32_t n);
  // Alloc(n), then, when p is not null and the allocation succeeded, copies n bytes from p and
  // sets len = n.
  void Set(const void* p, uint32_t n);
  // Releases the data and clears the fields.
  void Free();
};

// An owned 8-bit string (array new). text is null when empty; len is -1 until measured.
struct OwnedStr {
  char* text = nullptr;
  int32_t len = -1;

  OwnedStr() = default;
  ~OwnedStr() { Free(); }
  OwnedStr(const OwnedStr&) = delete;
  OwnedStr& operator=(const OwnedStr&) = delete;

  // Nothing when s is the text already held; otherwise releases the held text, sets len to -1
  // and holds a copy of s (none when s is null).
  void Assign(const char* s);
  // The text's length in bytes, measured on first use (0 when there is none).
  int32_t Length();
  // Releases the text; len goes back to -1.
  void Free();
};

// Writes the base64url text (RFC 4648 section 5, no "=" fill, no line breaks) of the n bytes at
// data to out, terminated, and returns its length: 4k for n = 3k, 4k + 2 for n = 3k + 1,
// 4k + 3 for n = 3k + 2. out holds 4 * ceil(n / 3) + 1 bytes; n is below 1.5 GiB.
int Base64Url(const void* data, uint32_t n, char* out);

// Bytes of the body buffer for an n-byte dump: the 17 fixed characters of "fname=%s&ver=%s&data=",
// the two values, the base64 text before its "=" fill is taken away (4 * ceil(n / 3)) and the
// terminator.
uint64_t UploadBodyBytes(const char* fname, const char* version, uint32_t n);

// The path posted to on the report service.
constexpr const char kUploadPath[] = "/exp_upd.md";
// The report service as this build was configured: its host (empty: the build uploads nothing),
// port and the CA bundle its certificate must chain to (empty: the system's store).
extern const char kUploadHost[];
extern const int kUploadPort;
extern const char kUploadCaFile[];

// The response buffer: committed 32 KiB at a time, 20 MiB at most.
constexpr uint32_t kResponseCommit = 32768;
constexpr uint32_t kResponseMax = 20971520;

// The response body as it arrives, in a VBuf (kResponseCommit, kResponseMax).
struct ResponseReader {
  VBuf buf{kResponseCommit, kResponseMax};
  OwnedStr* error = nullptr;  // receives "vbuf grow err %d\n" when the buffer cannot grow
};
// Takes n more bytes of the body: before each copy, room below kResponseCommit bytes is grown by
// kResponseCommit. False, with the error text set, when the buffer cannot grow.
bool TakeResponseBytes(ResponseReader* reader, const void* data, size_t n);
// The end of the body: the same room check as before a read, then response holds the bytes and a
// terminator (len without it). False, with the error text set and response untouched, when the
// buffer cannot grow.
bool FinishResponse(ResponseReader* reader, ByteBuf* response);

// True when the system's major version allows HTTP/2 (10 or more); HTTP/1.1 otherwise.
bool AllowsHttp2(uint32_t osMajorVersion);

// One POST of the len bytes at body to path on host (kUploadPort, kUploadCaFile) as a form
// ("Content-Type: application/x-www-form-urlencoded"), with the process's empty agent and extra
// header texts. Writes the trace lines "host=%s path=%s data_len=%d data=%.*s\n" (at most the
// first 300 bytes of the body) before sending and "status=%d\n" once a status came; the response
// body goes to response and a failure's text ("InternetOpen err %d\n", "InternetConnect err %d\n",
// "HttpOpenRequest err %d\n", "HttpSendRequest err %d\n", "vbuf grow err %d\n",
// "InternetReadFile err %d\n") to error. Returns the status code, 0 when none came.
int HttpPost(const char* host, const char* path, const void* body, int32_t len, ByteBuf* response,
             OwnedStr* error);
// HttpPost to the given target (host, port and CA bundle).
int HttpPostTo(const platform::HttpsTarget& target, const char* path, const void* body, int32_t len,
               ByteBuf* response, OwnedStr* error);

// The upload step: maps CrashState.dumpPath read-only (never through a link), makes the body
// "fname=<dump name>&ver=<version>&data=<base64url of the dump>" and posts it with HttpPost to
// kUploadHost. Sends nothing when the build has no host (a trace line says so), or the dump
// cannot be mapped (missing or empty). Leaves nothing behind. Returns the status, 0 when nothing
// was sent or no status came; the caller goes on to the folder step whatever it is.
int UploadReport();

}  // namespace zyvrel
