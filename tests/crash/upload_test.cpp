// The upload: ByteBuf and OwnedStr, the base64url encoder, the body's size, the response buffer's
// limit, and HttpPostTo against one-connection servers on 127.0.0.1 (TLS with certificates made
// by the openssl tool, or plain bytes).
#include "crash/upload.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/trace.h"
#include "temp_dir.h"

namespace zyvrel {
namespace {

using testing::TempDir;
using testing::WriteAll;

// ---- ByteBuf and OwnedStr

TEST(ByteBuf, AllocClearsTheEdgesAndSetCopies) {
  ByteBuf b;
  EXPECT_EQ(b.ptr, nullptr);
  EXPECT_EQ(b.Alloc(0), nullptr);
  EXPECT_EQ(b.cap, 0u);
  EXPECT_EQ(b.len, 0u);
  for (uint32_t n : {1u, 2u, 3u, 4u, 10u}) {
    uint8_t* p = b.Alloc(n);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p, b.ptr);
    EXPECT_EQ(b.cap, n);
    EXPECT_EQ(b.len, 0u);
    // The first two and last two bytes must be zero, with overlap for small sizes: n = 1 checks
    // one byte, n = 3 checks 0, 1, 2 and 1 again, n = 10 checks 0, 1, 8 and 9. The middle is not
    // tested.
    const uint32_t edge = n < 2 ? n : 2;
    for (uint32_t i = 0; i < edge; ++i) {
      EXPECT_EQ(p[i], 0) << n;
      EXPECT_EQ(p[n - 1 - i], 0) << n;
    }
  }
  b.Alloc(8);
  EXPECT_EQ(b.Alloc(0), nullptr);  // releases what was held
  EXPECT_EQ(b.ptr, nullptr);
  EXPECT_EQ(b.cap, 0u);

  const char text[] = "response";
  // sizeof counts the terminator, so 9 bytes are copied and the result can be compared as a C
  // string.
  b.Set(text, sizeof text);
  ASSERT_NE(b.ptr, nullptr);
  EXPECT_EQ(b.cap, sizeof text);
  EXPECT_EQ(b.len, sizeof text);
  EXPECT_STREQ(reinterpret_cast<const char*>(b.ptr), text);
  b.Set(nullptr, 6);  // allocated, but nothing held
  EXPECT_NE(b.ptr, nullptr);
  EXPECT_EQ(b.cap, 6u);
  EXPECT_EQ(b.len, 0u);
  // A size of 0 releases the buffer even though the source pointer is valid.
  b.Set(text, 0);
  EXPECT_EQ(b.ptr, nullptr);
  EXPECT_EQ(b.len, 0u);
}

TEST(OwnedStr, AssignCopiesAndResetsTheLength) {
  OwnedStr s;
  EXPECT_EQ(s.text, nullptr);
  // -1 means the length has not been measured. Length() on a null text still answers 0.
  EXPECT_EQ(s.len, -1);
  EXPECT_EQ(s.Length(), 0);
  char source[] = "InternetConnect err 7\n";
  s.Assign(source);
  ASSERT_NE(s.text, nullptr);
  EXPECT_NE(s.text, source);
  EXPECT_STREQ(s.text, source);
  EXPECT_EQ(s.len, -1);
  // Assign leaves len at -1 and the first Length() call measures and stores it, 22 here with the
  // newline.
  EXPECT_EQ(s.Length(), 22);
  EXPECT_EQ(s.len, 22);
  const char* held = s.text;
  // Freeing the old text before copying would read released memory, so the same pointer has to be
  // recognised. The measured length stays too.
  s.Assign(s.text);  // its own text: nothing changes
  EXPECT_EQ(s.text, held);
  EXPECT_EQ(s.len, 22);
  s.Assign("x");
  EXPECT_STREQ(s.text, "x");
  EXPECT_EQ(s.len, -1);
  s.Assign(nullptr);
  EXPECT_EQ(s.text, nullptr);
  EXPECT_EQ(s.len, -1);
}

// ---- Base64Url

std::string Encode(const std::string& bytes) {
  // Four characters for each started group of three bytes, plus the terminator: 5 bytes need 4 * 2
  // + 1 = 9. The 0x7f filling proves that the zero at index n was written by the encoder.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\x7f');
  const int n = Base64Url(bytes.data(), static_cast<uint32_t>(bytes.size()), out.data());
  EXPECT_EQ(out[static_cast<size_t>(n)], 0);
  return out.substr(0, static_cast<size_t>(n));
}

// Standard base64 from OpenSSL, turned into base64url without its fill.
std::string Reference(const std::string& bytes) {
  // EVP_EncodeBlock writes padded output and a terminator, hence the same size formula.
  std::string std64(4 * ((bytes.size() + 2) / 3) + 1, 0);
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(std64.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  std64.resize(static_cast<size_t>(n));
  while (!std64.empty() && std64.back() == '=') std64.pop_back();
  for (char& c : std64) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return std64;
}

TEST(Base64Url, KnownTexts) {
  struct Case {
    // A std::string, so that a case may hold zero bytes and give its length explicitly.
    std::string in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {"fooba", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy"},
      {"\xFB\xFF\xBF", "-_-_"},  // standard base64: "+/+/"
      {std::string("\0\0\0\0", 4), "AAAAAA"},
      {"\xFF\xFF\xFF\xFF", "_____w"},
      {"\xFF\xFF\xFF\xFF\xFF", "______8"},
  };
  for (const Case& c : cases) EXPECT_EQ(Encode(c.in), c.out) << c.in;
}

TEST(Base64Url, CountsAndNoFill) {
  for (uint32_t n = 0; n <= 12; ++n) {
    const std::string bytes(n, '\xA5');
    const std::string text = Encode(bytes);
    // A remainder of one byte takes two characters and a remainder of two takes three: n = 4 gives
    // 4 + 2 = 6, n = 5 gives 4 + 3 = 7, n = 6 gives 8.
    const size_t want = 4 * (n / 3) + (n % 3 == 0 ? 0 : n % 3 + 1);
    EXPECT_EQ(text.size(), want) << n;
    EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                     "0123456789-_"),
              std::string::npos)
        << n;
  }
  EXPECT_EQ(Encode("abcd").size(), 6u);
  EXPECT_EQ(Encode("abcde").size(), 7u);
  EXPECT_EQ(Encode("abcdef").size(), 8u);
}

TEST(Base64Url, MatchesTheReferenceOnRandomData) {
  // The fixed seed makes a failing round repeatable.
  std::mt19937 rng(20240611);
  for (int round = 0; round < 600; ++round) {
    // Rounds 0 to 499 use their own number as the length and so cover all small sizes and
    // remainders; the last 100 draw lengths below 100000.
    const size_t n = round < 500 ? static_cast<size_t>(round) : rng() % 100000;
    std::string bytes(n, 0);
    for (char& c : bytes) c = static_cast<char>(rng());
    EXPECT_EQ(Encode(bytes), Reference(bytes)) << n;
  }
}

// ---- the body

TEST(UploadBody, SizeHoldsTheFormatTheValuesTheTextAndTheTerminator) {
  const char* fname = "zyvrel_exception.dmp";
  const char* version = "5.2.6";
  for (uint32_t n = 0; n <= 9; ++n) {
    const uint64_t bytes = UploadBodyBytes(fname, version, n);
    // 17 is the length of "fname=&ver=&data=", 20 and 5 those of the two values, and the last 1 is
    // the terminator. With n = 4 that makes 17 + 20 + 5 + 8 + 1 = 51.
    EXPECT_EQ(bytes, 17u + 20u + 5u + 4u * ((n + 2) / 3) + 1u) << n;
    // What the upload writes fits, and fills it but for the "=" left out.
    std::string body(bytes, '\x7f');
    const int pos = snprintf(body.data(), bytes, "fname=%s&ver=%s&data=", fname, version);
    EXPECT_EQ(pos, 17 + 20 + 5);
    const std::string dump(n, 'd');
    const int m = Base64Url(dump.data(), n, body.data() + pos);
    // The number of "=" characters standard base64 would add; the outer % 3 turns 3 into 0 for
    // whole groups. With n = 4 it is 2, and 42 + 6 + 2 + 1 = 51.
    const uint64_t fill = (3 - n % 3) % 3;
    EXPECT_EQ(static_cast<uint64_t>(pos + m) + fill + 1, bytes) << n;
  }
  // Sizes above 2147483647 must come out right, so neither the dump's length nor the result may
  // pass through a signed 32-bit value.
  EXPECT_EQ(UploadBodyBytes("", "", 3000000000u), 17u + 4000000000ull + 1u);
}

TEST(UploadBody, Http2OnlyFromMajorVersion10) {
  EXPECT_FALSE(AllowsHttp2(6));
  EXPECT_FALSE(AllowsHttp2(9));
  EXPECT_TRUE(AllowsHttp2(10));
  EXPECT_TRUE(AllowsHttp2(11));
}

// ---- the response buffer

std::string Feed(size_t total, size_t chunk, OwnedStr* error, bool* ok) {
  // Plays the part of the transfer: hands over total bytes in pieces, stops at the first refusal,
  // and calls FinishResponse only when all pieces were taken. With 100000 bytes in pieces of
  // 16384, six full ones are followed by one of 1696.
  ResponseReader reader;
  reader.error = error;
  const std::string part(chunk, 'r');
  *ok = true;
  for (size_t sent = 0; sent < total && *ok; sent += chunk) {
    *ok = TakeResponseBytes(&reader, part.data(), total - sent < chunk ? total - sent : chunk);
  }
  ByteBuf response;
  if (*ok) *ok = FinishResponse(&reader, &response);
  if (!*ok) {
    // After a failure the caller's buffer must still be empty, with no partial reply in it.
    EXPECT_EQ(response.ptr, nullptr);
    return std::string();
  }
  EXPECT_EQ(response.len, total);
  // The extra byte is a terminator kept outside len, so text replies can be read as C strings.
  EXPECT_EQ(response.cap, total + 1);
  EXPECT_EQ(response.ptr[total], 0);
  return std::string(reinterpret_cast<const char*>(response.ptr), response.len);
}

TEST(ResponseReader, HoldsUpTo20MiBLessOneCommitStep) {
  OwnedStr error;
  bool ok = false;
  // With nothing to send the loop never runs, yet finishing still has to give an empty, terminated
  // response.
  EXPECT_EQ(Feed(0, 1, &error, &ok), "");
  EXPECT_TRUE(ok);
  EXPECT_EQ(Feed(5, 5, &error, &ok), "rrrrr");
  EXPECT_TRUE(ok);
  EXPECT_EQ(Feed(100000, 16384, &error, &ok).size(), 100000u);
  EXPECT_TRUE(ok);
  EXPECT_EQ(error.text, nullptr);
  // The largest size that is accepted; one byte more must fail. The odd piece size 1000003 keeps
  // the pieces from lining up with power-of-two boundaries.
  const size_t limit = kResponseMax - kResponseCommit;
  for (size_t chunk : {size_t{16384}, size_t{65536}, size_t{1000003}}) {
    EXPECT_EQ(Feed(limit, chunk, &error, &ok).size(), limit);
    EXPECT_TRUE(ok) << chunk;
    EXPECT_EQ(error.text, nullptr);
    Feed(limit + 1, chunk, &error, &ok);
    EXPECT_FALSE(ok) << chunk;
    ASSERT_NE(error.text, nullptr);
    EXPECT_STREQ(error.text, "vbuf grow err 0\n");
    // Releases the message, because the next piece size starts by expecting no error text.
    error.Free();
  }
}

// ---- HttpPostTo against servers on 127.0.0.1

// A self-signed certificate for the given subjectAltName, made with the openssl tool.
bool MakeCertificate(const std::string& cert, const std::string& key, const std::string& alt) {
  // -nodes leaves the key unencrypted so the server can load it without a passphrase, and the
  // empty input keeps openssl from waiting for an answer. The result is true only if the command
  // exits with 0.
  const std::string cmd =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
      "-subj /CN=zyvrel-upload-test -addext subjectAltName=" +
      alt + " -keyout '" + key + "' -out '" + cert + "' </dev/null >/dev/null 2>&1";
  return system(cmd.c_str()) == 0;
}

// Serves one connection on 127.0.0.1 on a thread of its own: TLS with the certificate and key
// (plain when cert is empty), reads one request (head and Content-Length body), writes reply and
// closes. Every wait is bounded.
class OneShotServer {
 public:
  OneShotServer(const std::string& cert, const std::string& key, std::string reply)
      : reply_(std::move(reply)) {
    // The socket listens before the constructor returns, so a client may connect at once, even
    // before the thread reaches accept4.
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The address has port 0, so the kernel picks a free port and getsockname reads it back. If a
    // step fails, port() stays 0 and no thread is started.
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener_, 1) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    if (!cert.empty()) {
      ctx_ = SSL_CTX_new(TLS_server_method());
      if (!ctx_ || SSL_CTX_use_certificate_file(ctx_, cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
          SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM) != 1) {
        // A certificate or key that does not load is reported the same way, as port 0.
        port_ = 0;
        return;
      }
    }
    // Started last, because Serve uses the listener and the TLS context set up above.
    thread_ = std::thread([this] { Serve(); });
  }
  ~OneShotServer() {
    // The thread must be done before its context is freed and its listener closed.
    Join();
    if (ctx_) SSL_CTX_free(ctx_);
    if (listener_ >= 0) close(listener_);
  }
  int port() const { return port_; }
  void Join() {
    // Tests may join early and the destructor joins again, so a finished thread is skipped. The
    // join also orders Serve's writes to the plain public fields before the test reads them.
    if (thread_.joinable()) thread_.join();
  }
  // After Join: whether a client connected, finished the handshake, and what it sent.
  bool connected = false;
  bool handshook = false;
  std::string request;

 private:
  void Serve() {
    // A client that stops reading must not end the test runner.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    // The mask applies to this thread alone. The TLS path needs it because OpenSSL writes to the
    // socket without MSG_NOSIGNAL; the plain path passes that flag itself.
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    pollfd p = {listener_, POLLIN, 0};
    // If no client comes within 20 seconds Serve gives up, so Join can't hang.
    if (poll(&p, 1, 20000) != 1) return;
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    connected = true;
    // Ten seconds for a blocking read or write on the connection, which also bounds the handshake.
    timeval limit = {10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    SSL* ssl = nullptr;
    if (ctx_) {
      ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      // If the client turns the certificate down, the handshake fails here, nothing is read and
      // request stays empty.
      handshook = SSL_accept(ssl) == 1;
    }
    if (!ctx_) {
      // Plain bytes: the reply at once, whatever the client says.
      WriteReply(nullptr, fd);
    } else if (handshook) {
      ReadRequest(ssl, fd);
      WriteReply(ssl, fd);
      SSL_shutdown(ssl);
    }
    if (ssl) SSL_free(ssl);
    close(fd);
  }
  static int Read(SSL* ssl, int fd, char* buf, size_t n) {
    return ssl ? SSL_read(ssl, buf, static_cast<int>(n)) : static_cast<int>(read(fd, buf, n));
  }
  static int Write(SSL* ssl, int fd, const char* buf, size_t n) {
    // The cap of 64 KiB keeps the length within int for SSL_write; WriteReply loops over the rest.
    const size_t part = n < 65536 ? n : 65536;
    return ssl ? SSL_write(ssl, buf, static_cast<int>(part))
               : static_cast<int>(send(fd, buf, part, MSG_NOSIGNAL));
  }
  void WriteReply(SSL* ssl, int fd) {
    for (size_t at = 0; at < reply_.size();) {
      const int n = Write(ssl, fd, reply_.data() + at, reply_.size() - at);
      // A client that stopped reading, as with an oversized reply, ends the loop here.
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
  }
  void ReadRequest(SSL* ssl, int fd) {
    char buf[16384];
    // SIZE_MAX means the end of the head has not been seen, so reading goes on until the real
    // total is known.
    size_t want = SIZE_MAX;
    while (request.size() < want) {
      const int n = Read(ssl, fd, buf, sizeof buf);
      if (n <= 0) return;
      request.append(buf, static_cast<size_t>(n));
      const size_t head = request.find("\r\n\r\n");
      if (want == SIZE_MAX && head != std::string::npos) {
        const size_t at = request.find("Content-Length: ");
        // The total is the head, its 4-byte blank line and the announced body. 16 is the length of
        // "Content-Length: ", and a match beyond the head is ignored, counting as a body of 0.
        want = head + 4 + (at < head ? strtoul(request.c_str() + at + 16, nullptr, 10) : 0);
      }
    }
  }

  std::string reply_;
  int listener_ = -1;
  int port_ = 0;
  SSL_CTX* ctx_ = nullptr;
  std::thread thread_;
};

// Trace hooks are plain functions without a context argument, so the place to collect lines is a
// global. It is null except while a Post is running.
std::vector<std::string>* TraceLines = nullptr;

void KeepTraceLine(const char* line) {
  if (TraceLines) TraceLines->push_back(line);
}
uint32_t NoTick() {
  // Returning the origin itself makes the elapsed time zero, which gives the fixed "0000.00" that
  // TraceOf expects.
  return TraceOrigin;
}
uint32_t NoThread() {
  return 0;
}

// Runs HttpPostTo with the trace lines caught.
struct Post {
  int status = 0;
  ByteBuf response;
  OwnedStr error;
  std::vector<std::string> trace;

  Post(int port, const std::string& caFile, const std::string& body) {
    platform::HttpsTarget target;
    target.host = "127.0.0.1";
    target.port = port;
    target.caFile = caFile.c_str();
    // The vector is in place before the hooks go in, and the hooks come out before it is cleared,
    // so a caught line has somewhere to go.
    TraceLines = &trace;
    const TraceHooks old = SetTraceHooks({&NoTick, &NoThread, &KeepTraceLine});
    status = HttpPostTo(target, kUploadPath, body.data(), static_cast<int32_t>(body.size()),
                        &response, &error);
    SetTraceHooks(old);
    TraceLines = nullptr;
  }
  std::string Error() const { return error.text ? error.text : ""; }
};

std::string TraceOf(const std::string& line) {
  // The prefix a line gets with NoTick and NoThread: time zero and thread 0, padded to four
  // places.
  return "0000.00: [   0]: " + line;
}

// Connection: close fits a server that takes one connection and then closes it.
std::string Reply(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
         body;
}

class HttpPostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Straight to the servers here, never through a proxy of the environment.
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      unsetenv(name);
    }
    ASSERT_TRUE(MakeCertificate(cert_, key_, "IP:127.0.0.1,DNS:localhost"));
  }
  TempDir dir_{"uptest"};
  // Members are initialised in the order they are declared, so dir_ must stay above the two paths
  // built from it.
  const std::string cert_ = dir_ / "server.pem";
  const std::string key_ = dir_ / "server.key";
  const std::string body_ = "fname=zyvrel_exception.dmp&ver=5.2.6&data=AAEC";
};

TEST_F(HttpPostTest, PostsTheFormAndTakesTheReply) {
  OneShotServer server(cert_, key_, Reply(200, "accepted"));
  ASSERT_NE(server.port(), 0);
  Post post(server.port(), cert_, body_);
  server.Join();
  EXPECT_EQ(post.status, 200);
  EXPECT_EQ(post.Error(), "");
  ASSERT_NE(post.response.ptr, nullptr);
  EXPECT_EQ(post.response.len, 8u);
  EXPECT_STREQ(reinterpret_cast<const char*>(post.response.ptr), "accepted");
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  // Compares the whole request, so an added, missing or reordered header fails the test.
  EXPECT_EQ(server.request, "POST /exp_upd.md HTTP/1.1\r\nHost: " + host +
                                "\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                                "Content-Length: " +
                                std::to_string(body_.size()) + "\r\n\r\n" + body_);
  ASSERT_EQ(post.trace.size(), 2u);
  // data_len is 46: 26 for the fname part, 10 for the version and 10 for the data.
  EXPECT_EQ(post.trace[0],
            TraceOf("host=127.0.0.1 path=/exp_upd.md data_len=46 data=" + body_ + "\n"));
  EXPECT_EQ(post.trace[1], TraceOf("status=200\n"));
}

TEST_F(HttpPostTest, TraceShowsTheFirst300BytesOfTheBody) {
  OneShotServer server(cert_, key_, Reply(200, ""));
  // The fixed part has 42 bytes, so 958 more make exactly 1000. The server must receive them all
  // although the trace stops at 300.
  const std::string body = "fname=zyvrel_exception.dmp&ver=5.2.6&data=" + std::string(958, 'Q');
  Post post(server.port(), cert_, body);
  server.Join();
  EXPECT_EQ(post.status, 200);
  EXPECT_EQ(server.request.substr(server.request.size() - body.size()), body);
  ASSERT_EQ(post.trace.size(), 2u);
  EXPECT_EQ(
      post.trace[0],
      TraceOf("host=127.0.0.1 path=/exp_upd.md data_len=1000 data=" + body.substr(0, 300) + "\n"));
  // An empty reply body still leaves an empty, terminated response.
  ASSERT_NE(post.response.ptr, nullptr);
  EXPECT_EQ(post.response.len, 0u);
}

TEST_F(HttpPostTest, ServerErrorIsAStatusLikeAnyOther) {
  OneShotServer server(cert_, key_, Reply(500, "broken"));
  Post post(server.port(), cert_, body_);
  EXPECT_EQ(post.status, 500);
  // A reply with an error status is still a completed exchange, so the error text stays empty.
  EXPECT_EQ(post.Error(), "");
  ASSERT_EQ(post.trace.size(), 2u);
  EXPECT_EQ(post.trace[1], TraceOf("status=500\n"));
}

TEST_F(HttpPostTest, ReplyBeyondTheLimitStopsReadingButKeepsTheStatus) {
  // One byte above kResponseMax, and so beyond the accepted size, which is smaller by
  // kResponseCommit.
  OneShotServer server(cert_, key_, Reply(200, std::string(kResponseMax + 1, 'z')));
  Post post(server.port(), cert_, body_);
  EXPECT_EQ(post.status, 200);
  EXPECT_EQ(post.Error(), "vbuf grow err 0\n");
  EXPECT_EQ(post.response.ptr, nullptr);
  ASSERT_EQ(post.trace.size(), 2u);
}

TEST_F(HttpPostTest, CutReplyIsAReadError) {
  // Announces 1000 body bytes, sends 5 and closes. The status line arrived whole, so the status is
  // kept while the partial body is dropped.
  OneShotServer server(cert_, key_, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nshort");
  Post post(server.port(), cert_, body_);
  EXPECT_EQ(post.status, 200);
  EXPECT_EQ(post.Error(), "InternetReadFile err 18\n");  // CURLE_PARTIAL_FILE
  EXPECT_EQ(post.response.ptr, nullptr);
  ASSERT_EQ(post.trace.size(), 2u);
}

TEST_F(HttpPostTest, UntrustedCertificateGetsNoRequest) {
  const std::string other = dir_ / "other.pem";
  // This certificate names the same address but has its own key, so the name check would pass and
  // trust is what fails.
  ASSERT_TRUE(MakeCertificate(other, dir_ / "other.key", "IP:127.0.0.1"));
  OneShotServer server(cert_, key_, Reply(200, "never"));
  Post post(server.port(), other, body_);
  server.Join();
  EXPECT_EQ(post.status, 0);
  EXPECT_EQ(post.Error(), "HttpSendRequest err 60\n");  // CURLE_PEER_FAILED_VERIFICATION
  // The TCP connection was made, so the refusal came during the TLS handshake.
  EXPECT_TRUE(server.connected);
  EXPECT_EQ(server.request, "");
  ASSERT_EQ(post.trace.size(), 1u);  // no status line
}

TEST_F(HttpPostTest, CertificateForAnotherNameGetsNoRequest) {
  const std::string cert = dir_ / "named.pem";
  const std::string key = dir_ / "named.key";
  ASSERT_TRUE(MakeCertificate(cert, key, "DNS:reports.zyvrel.invalid,IP:127.0.0.2"));
  OneShotServer server(cert, key, Reply(200, "never"));
  // The server's own certificate serves as the CA file here, so trust is given and only the name
  // can fail: it lists another host and 127.0.0.2.
  Post post(server.port(), cert, body_);
  server.Join();
  EXPECT_EQ(post.status, 0);
  EXPECT_EQ(post.Error(), "HttpSendRequest err 60\n");
  EXPECT_EQ(server.request, "");
}

TEST_F(HttpPostTest, MissingCaFileGetsNoRequest) {
  OneShotServer server(cert_, key_, Reply(200, "never"));
  Post post(server.port(), dir_ / "missing.pem", body_);
  // Had the client given up before connecting, this would last until Serve's 20-second poll runs
  // out.
  server.Join();
  EXPECT_EQ(post.status, 0);
  EXPECT_EQ(post.Error(), "HttpSendRequest err 77\n");  // CURLE_SSL_CACERT_BADFILE
  EXPECT_EQ(server.request, "");
}

TEST_F(HttpPostTest, ServerWithoutTlsIsASendError) {
  // With an empty certificate path the server has no TLS context and answers the client's first
  // handshake message with plain HTTP.
  OneShotServer server("", "", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  Post post(server.port(), cert_, body_);
  server.Join();
  EXPECT_EQ(post.status, 0);
  // Just the prefix is compared, which leaves the curl code after it open.
  EXPECT_EQ(post.Error().rfind("HttpSendRequest err ", 0), 0u) << post.Error();
  EXPECT_EQ(server.request.find("POST"), std::string::npos);
}

TEST_F(HttpPostTest, NobodyListeningIsAConnectError) {
  // A port held by a socket that does not listen: a connect there is refused.
  const int held = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(held, 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(held, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(getsockname(held, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  Post post(ntohs(addr.sin_port), cert_, body_);
  // Held until the post is over, so that no other process can take the port and start listening on
  // it.
  close(held);
  EXPECT_EQ(post.status, 0);
  EXPECT_EQ(post.Error(), "InternetConnect err 7\n");  // CURLE_COULDNT_CONNECT
  // The request line is traced even when the connection fails; the status line is not.
  ASSERT_EQ(post.trace.size(), 1u);
}

}  // namespace
}  // namespace zyvrel
