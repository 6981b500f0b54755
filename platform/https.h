// One HTTPS POST, in two steps: open the request (session, target, headers; nothing is sent yet),
// then send it with its body and hand the response body to a sink. Certificate and host-name
// checks are always on, only HTTPS is ever spoken, nothing is retried, redirects are not followed
// and nothing is cached or written to disk. Normal context only.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zyvrel::platform {

struct HttpsTarget {
  const char* host = "";  // a name or an address, as the URL carries it
  int port = 443;
  const char* caFile = nullptr;  // PEM bundle the server's chain must end in; null or empty:
                                 // the system's store (Windows: always the system's store)
};

struct HttpsPostSetup {
  HttpsTarget target;
  const char* path = "/";
  const char* contentType = "";   // one header line, "Content-Type: ..."
  const char* extraHeaders = "";  // further header lines (CR LF between them); empty: none
  const char* agent = "";         // the user-agent text; empty: no User-Agent header
  bool allowHttp2 = false;        // false: HTTP/1.1 only
};

// Where a request stopped, for the caller's error texts: opening the session, reaching the
// server (name lookup, TCP connect; Windows: making the connection handle, as WinINet looks the
// name up and connects only when the request is sent), preparing the request, sending it (TLS
// handshake and the server's certificate included, up to the response's status line), reading
// the response body, or the sink refusing more.
enum class HttpsFailure { None, Open, Connect, OpenRequest, Send, Read, SinkStopped };

// A request opened by OpenHttpsPost; released by CloseHttpsPost.
struct HttpsRequest;

// Opens a POST of setup.path on setup.target. Null on failure with *failure Open, Connect (a
// back end that makes its connection handle here) or OpenRequest and *err the back end's error
// code.
HttpsRequest* OpenHttpsPost(const HttpsPostSetup& setup, HttpsFailure* failure, int* err);

// Receives the response body in order, n > 0 bytes at a time; returns false to stop the transfer.
using HttpsSink = bool (*)(void* context, const void* data, size_t n);

struct HttpsOutcome {
  int status = 0;  // the response's status code; 0 when no status line came
  HttpsFailure failure = HttpsFailure::None;
  int err = 0;  // the back end's error code when failure is not None
};

// Sends the request with the len bytes at body and passes the response body to sink. Blocks until
// the response is complete, fails, or the connect (30 s) or whole-transfer (120 s) time limit
// passes. Call once per request.
HttpsOutcome SendHttpsPost(HttpsRequest* request, const void* body, int32_t len, HttpsSink sink,
                           void* context);

// Releases a request; null is left alone.
void CloseHttpsPost(HttpsRequest* request);

// The deleter of an owning pointer to a request: std::unique_ptr<HttpsRequest, HttpsClose>.
struct HttpsClose {
  void operator()(HttpsRequest* request) const { CloseHttpsPost(request); }
};

}  // namespace zyvrel::platform
