// The report helper: its marker, the question text, the signature check, file URIs and the
// helper start from a signal handler.
#include "crash/reporthelper.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "app/cmdline.h"
#include "child_process.h"
#include "crash/crashstate.h"
#include "platform/report.h"
#include "support/text.h"

namespace zyvrel {
namespace {

using testing::ExitedClean;
using testing::RunInChild;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A fresh temporary folder, removed with everything in it at the end of the test.
class TempDir {
 public:
  TempDir() {
    char templ[] = "/tmp/zyvrel-rhtest-XXXXXX";
    if (mkdtemp(templ)) path_ = templ;
  }
  ~TempDir() {
    if (!path_.empty() && system(("rm -rf '" + path_ + "'").c_str()) != 0) path_.clear();
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// ---- the marker

TEST(IsReportHelper, OnlyTheExactMarker) {
  struct Case {
    const char* what;
    std::vector<const char*> argv;
    bool helper;
  };
  const Case cases[] = {
      {"the marker", {kReportHelperName, kReportHelperToken}, true},
      {"program name instead", {"zyvrel", kReportHelperToken}, false},
      {"full path as name", {"/usr/bin/zyvrel-report-helper", kReportHelperToken}, false},
      {"no token", {kReportHelperName}, false},
      {"another token", {kReportHelperName, "--zyvrel-report-helper"}, false},
      {"token with more", {kReportHelperName, "--zyvrel-report-helper:10"}, false},
      {"an extra argument", {kReportHelperName, kReportHelperToken, "file"}, false},
      {"a file named like the token", {kReportHelperName, "--", kReportHelperToken}, false},
      {"a usual command line", {"zyvrel", "--sha256", "a.txt"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> copies(c.argv.begin(), c.argv.end());
    std::vector<char*> argv;
    for (std::string& s : copies) argv.push_back(s.data());
    argv.push_back(nullptr);
    EXPECT_EQ(IsReportHelper(static_cast<int>(copies.size()), argv.data()), c.helper);
  }
  EXPECT_FALSE(IsReportHelper(0, nullptr));
  char* nulls[] = {nullptr, nullptr, nullptr};
  EXPECT_FALSE(IsReportHelper(2, nulls));
}

TEST(IsReportHelper, MarkerIsNoCommandLineTheProgramRuns) {
  const wchar_t* argv[] = {L"zyvrel", L"--zyvrel-report-helper:1"};
  EXPECT_EQ(ParseCommandLine(2, argv).action, CmdAction::Usage);
  EXPECT_STREQ(U8toWTmp(kReportHelperToken), argv[1]);
}

// ---- the question text

TEST(FormatQuestion, TemplateWithBothPaths) {
  TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  const std::string out = tmp.path() + "/question.txt";
  const int status = RunInChild([&] {
    setenv("TMPDIR", tmp.path().c_str(), 1);
    InstallCrashHandler(L"Zyvrel ver5.2.6");
    const int n = FormatQuestion(QuestionText, kQuestionUnits);
    if (n != static_cast<int>(wcslen(QuestionText))) return 2;
    WriteAll(out, WtoU8Tmp(QuestionText));
    return 0;
  });
  ASSERT_TRUE(ExitedClean(status)) << status;
  const std::string folder = tmp.path() + "/zyvrel-" + std::to_string(geteuid()) + "/";
  const std::string head = "An exception occured.\r\nThe exception info saved to \r\n " + folder +
                           "zyvrel_exception.log\r\n " + folder +
                           "zyvrel_exception.dmp.\r\n\r\nPlease send these files (with occurrence "
                           "situation) to ";
  const std::string tail = ".\r\n\r\nThe saved folder will be opened, if 'OK' is pushed.";
  const std::string text = ReadAll(out);
  ASSERT_GT(text.size(), head.size() + tail.size());
  EXPECT_EQ(text.substr(0, head.size()), head);
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

TEST(FormatQuestion, CutToTheBuffer) {
  const CrashInfo saved = CrashState;
  std::wstring longPath(2000, L'p');
  wchar_t format[] = L"[%ls|%ls]";
  wchar_t shortPath[] = L"dump";
  CrashState.message = format;
  CrashState.logPath = longPath.data();
  CrashState.dumpPath = shortPath;
  wchar_t buf[kQuestionUnits];
  const int n = FormatQuestion(buf, kQuestionUnits);
  CrashState.message = nullptr;
  wchar_t none[4] = L"x";
  const int empty = FormatQuestion(none, 4);
  CrashState = saved;
  EXPECT_EQ(n, kQuestionUnits - 1);
  EXPECT_EQ(wcslen(buf), static_cast<size_t>(kQuestionUnits - 1));
  EXPECT_EQ(buf[0], L'[');
  EXPECT_EQ(buf[kQuestionUnits - 2], L'p');
  EXPECT_EQ(empty, 0);
  EXPECT_STREQ(none, L"");
}

TEST(DisplayText, LineEndsControlsAndForeignBytes) {
  struct Case {
    const wchar_t* text;
    const char* shown;
  };
  const Case cases[] = {
      {L"a\r\nb\r\n", "a\nb\n"},
      {L"a\rb\nc", "a\nb\nc"},
      {L"tab\tstays", "tab\tstays"},
      {L"esc\x1b[31m bell\a del\x7f c1\x9b", "esc?[31m bell? del? c1?"},
      {L"caf\xe9", "caf\xc3\xa9"},
      {L"bad\xdcff byte", "bad\xef\xbf\xbd byte"},
      {L"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(DisplayText(c.text), c.shown);
  EXPECT_EQ(DisplayText(nullptr), "");
}

// ---- the signature check

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

Pkey MakeKey(const char* kind) {
  if (strcmp(kind, "ED25519") == 0) return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
}

std::string PublicPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, key);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  return pem;
}

// The signature a release would carry: Ed25519 over the bytes, EC over their SHA-256 digest.
std::string Sign(EVP_PKEY* key, const std::string& data) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const EVP_MD* md = EVP_PKEY_is_a(key, "ED25519") ? nullptr : EVP_sha256();
  size_t n = 0;
  std::string sig;
  if (EVP_DigestSignInit(ctx, nullptr, md, nullptr, key) == 1 &&
      EVP_DigestSign(ctx, nullptr, &n, reinterpret_cast<const uint8_t*>(data.data()),
                     data.size()) == 1) {
    sig.resize(n);
    if (EVP_DigestSign(ctx, reinterpret_cast<uint8_t*>(sig.data()), &n,
                       reinterpret_cast<const uint8_t*>(data.data()), data.size()) == 1) {
      sig.resize(n);
    } else {
      sig.clear();
    }
  }
  EVP_MD_CTX_free(ctx);
  return sig;
}

class SignatureTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    key_ = MakeKey(GetParam());
    other_ = MakeKey(GetParam());
    ASSERT_TRUE(key_ && other_);
    pem_ = PublicPem(key_.get());
    exe_ = tmp_.path() + "/zyvrel";
    sig_ = exe_ + ".sig";
    data_.resize(300000);
    for (size_t i = 0; i < data_.size(); ++i) data_[i] = static_cast<char>(i * 131 + 7);
    WriteAll(exe_, data_);
    signature_ = Sign(key_.get(), data_);
    ASSERT_FALSE(signature_.empty());
    WriteAll(sig_, signature_);
  }
  bool Verifies(const std::string& pem) const {
    return VerifyFileSignature(U8toWTmp(exe_.c_str()), U8toWTmp(sig_.c_str()), pem.c_str());
  }

  TempDir tmp_;
  Pkey key_;
  Pkey other_;
  std::string pem_;
  std::string exe_;
  std::string sig_;
  std::string data_;
  std::string signature_;
};

TEST_P(SignatureTest, GoodSignatureVerifies) {
  EXPECT_TRUE(Verifies(pem_));
}

TEST_P(SignatureTest, TamperedFileFails) {
  std::string changed = data_;
  changed[changed.size() / 2] ^= 1;
  WriteAll(exe_, changed);
  EXPECT_FALSE(Verifies(pem_));
  WriteAll(exe_, data_ + "x");
  EXPECT_FALSE(Verifies(pem_));
}

TEST_P(SignatureTest, DamagedOrMissingSignatureFails) {
  std::string flipped = signature_;
  flipped[flipped.size() - 1] ^= 0x40;
  WriteAll(sig_, flipped);
  EXPECT_FALSE(Verifies(pem_));
  WriteAll(sig_, signature_.substr(0, signature_.size() / 2));
  EXPECT_FALSE(Verifies(pem_));
  WriteAll(sig_, "");
  EXPECT_FALSE(Verifies(pem_));
  ASSERT_EQ(unlink(sig_.c_str()), 0);
  EXPECT_FALSE(Verifies(pem_));
}

TEST_P(SignatureTest, WrongOrNoKeyFails) {
  EXPECT_FALSE(Verifies(PublicPem(other_.get())));
  EXPECT_FALSE(Verifies(""));
  EXPECT_FALSE(Verifies("-----BEGIN PUBLIC KEY-----\nnot a key\n-----END PUBLIC KEY-----\n"));
}

TEST_P(SignatureTest, LinkedFilesAreNotFollowed) {
  const std::string realSig = tmp_.path() + "/real.sig";
  ASSERT_EQ(rename(sig_.c_str(), realSig.c_str()), 0);
  ASSERT_EQ(symlink(realSig.c_str(), sig_.c_str()), 0);
  EXPECT_FALSE(Verifies(pem_));
  ASSERT_EQ(unlink(sig_.c_str()), 0);
  ASSERT_EQ(rename(realSig.c_str(), sig_.c_str()), 0);
  const std::string realExe = tmp_.path() + "/real";
  ASSERT_EQ(rename(exe_.c_str(), realExe.c_str()), 0);
  ASSERT_EQ(symlink(realExe.c_str(), exe_.c_str()), 0);
  EXPECT_FALSE(Verifies(pem_));
}

TEST_P(SignatureTest, BuffersDirectly) {
  const auto* data = reinterpret_cast<const uint8_t*>(data_.data());
  const auto* sig = reinterpret_cast<const uint8_t*>(signature_.data());
  EXPECT_TRUE(VerifySignature(data, data_.size(), sig, signature_.size(), pem_.c_str()));
  EXPECT_FALSE(VerifySignature(data, data_.size() - 1, sig, signature_.size(), pem_.c_str()));
  EXPECT_FALSE(VerifySignature(data, data_.size(), sig, 0, pem_.c_str()));
  EXPECT_FALSE(VerifySignature(data, data_.size(), sig, signature_.size(), nullptr));
}

INSTANTIATE_TEST_SUITE_P(Keys, SignatureTest, ::testing::Values("ED25519", "P256"),
                         [](const auto& info) { return std::string(info.param); });

TEST(ExecutableSignature, TestBinaryIsUnsigned) {
  // No .sig lies beside the test binary: whatever key the build holds, nothing verifies.
  EXPECT_FALSE(ExecutableSignatureVerifies());
}

// ---- file URIs

TEST(FileUri, EscapesEverythingButUnreservedAndSlash) {
  struct Case {
    const char* path;  // native bytes
    const char* uri;
  };
  const Case cases[] = {
      {"/tmp/zyvrel-0/zyvrel_exception.log", "file:///tmp/zyvrel-0/zyvrel_exception.log"},
      {"/tmp/a b/c d.dmp", "file:///tmp/a%20b/c%20d.dmp"},
      {"/tmp/\xff\xfe/x", "file:///tmp/%FF%FE/x"},
      {"/tmp/caf\xc3\xa9", "file:///tmp/caf%C3%A9"},
      {"/t/%25#?&;=+@:,'\"\\", "file:///t/%2525%23%3F%26%3B%3D%2B%40%3A%2C%27%22%5C"},
      {"/t/a~b-c.d_e", "file:///t/a~b-c.d_e"},
      {"/t/\n\t", "file:///t/%0A%09"},
  };
  for (const Case& c : cases) {
    std::unique_ptr<wchar_t[]> wide(U8toW(c.path));
    ASSERT_TRUE(wide);
    EXPECT_EQ(FileUri(wide.get()), c.uri) << c.path;
  }
}

// ---- the helper start

volatile sig_atomic_t HelperStatus = -2;

void StartHelperFromHandler(int) {
  HelperStatus = platform::RunHelperExec();
}

TEST(RunHelperExec, FromASignalHandlerWithSignalsUnblocked) {
  // grep finds its own signal mask empty (exit 0), although the handler that starts it runs with
  // SIGUSR1 blocked.
  const int status = RunInChild([] {
    const char* argv[] = {"grep", "-q", "^SigBlk:[[:space:]]*0*$", "/proc/self/status"};
    if (!platform::PrepareHelperExec("/bin/grep", argv, 4)) return 1;
    struct sigaction sa = {};
    sa.sa_handler = &StartHelperFromHandler;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR1, &sa, nullptr);
    raise(SIGUSR1);
    if (HelperStatus < 0 || !WIFEXITED(HelperStatus)) return 2;
    return WEXITSTATUS(HelperStatus) == 0 ? 0 : 3;
  });
  EXPECT_TRUE(ExitedClean(status)) << status;
}

TEST(RunHelperExec, NothingPreparedOrTooLong) {
  const int status = RunInChild([] {
    const std::string longArg(platform::kHelperArgBytes, 'a');
    const char* argv[] = {"sh", longArg.c_str()};
    if (platform::PrepareHelperExec("/bin/sh", argv, 2)) return 1;
    if (platform::RunHelperExec() != -1) return 2;
    const char* one[] = {"x"};
    if (platform::PrepareHelperExec("/nonexistent/zyvrel", one, 1) == false) return 3;
    const int s = platform::RunHelperExec();
    return WIFEXITED(s) && WEXITSTATUS(s) == 127 ? 0 : 4;
  });
  EXPECT_TRUE(ExitedClean(status)) << status;
}

}  // namespace
}  // namespace zyvrel
