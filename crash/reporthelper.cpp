// The report helper: its start from the crashed process (RunReportHelper, signal context), and
// its work in the new process: the question when the executable's signature verifies, the
// upload on Yes, then the folder window.
#include "crash/reporthelper.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstring>
#include <memory>
#include <vector>

#include "crash/crashstate.h"
#include "crash/upload.h"
#include "platform/process.h"
#include "platform/report.h"
#include "platform/text.h"
#include "support/console.h"
#include "support/program.h"
#include "support/startup.h"
#include "support/text.h"

namespace zyvrel {

wchar_t QuestionText[kQuestionUnits];

namespace {

constexpr uint64_t kMaxExecutableBytes = uint64_t{1} << 30;
constexpr uint64_t kMaxSignatureBytes = 64 * 1024;

// Units that stand for one byte of a name that was not UTF-8 (the lossless codec's escapes).
constexpr wchar_t kEscapeFirst = 0xDC80;
constexpr wchar_t kEscapeLast = 0xDCFF;

struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

// Public keys carry no passphrase; this keeps OpenSSL from ever prompting for one.
int NoPassphrase(char*, int, int, void*) {
  return 0;
}

std::string NativeBytes(const wchar_t* text) {
  std::unique_ptr<char[]> bytes(WtoU8(text));
  return bytes ? std::string(bytes.get()) : std::string();
}

}  // namespace

bool IsReportHelper(int argc, char** argv) {
  return argc == 2 && argv && argv[0] && argv[1] && strcmp(argv[0], kReportHelperName) == 0 &&
         strcmp(argv[1], kReportHelperToken) == 0;
}

void PrepareReportHelper() {
  const char* const argv[] = {kReportHelperName, kReportHelperToken};
  platform::PrepareHelperExec(NativeBytes(ModulePath()).c_str(), argv, 2);
}

void RunReportHelper() {
  platform::RunHelperExec();
}

int FormatQuestion(wchar_t* buf, int size) {
  if (size < 1) return 0;
  buf[0] = 0;
  if (!CrashState.message) return 0;
  return FmtW(buf, size, CrashState.message, CrashState.logPath ? CrashState.logPath : L"",
              CrashState.dumpPath ? CrashState.dumpPath : L"");
}

std::string DisplayText(const wchar_t* text) {
  std::wstring shown;
  for (const wchar_t* p = text; p && *p; ++p) {
    const wchar_t c = *p;
    if (c == L'\r') {
      shown += L'\n';
      if (p[1] == L'\n') ++p;
    } else if (c >= kEscapeFirst && c <= kEscapeLast) {
      shown += L'\xFFFD';
    } else if ((c < 0x20 && c != L'\n' && c != L'\t') || (c >= 0x7F && c < 0xA0)) {
      shown += L'?';
    } else {
      shown += c;
    }
  }
  return NativeBytes(shown.c_str());
}

int AskUser() {
  // The system's own box takes the text as made; a dialog tool or a terminal gets it shown.
  platform::Answer answer =
      platform::AskWithMessageBox(CrashState.title ? CrashState.title : L"", QuestionText);
  if (answer == platform::Answer::Unavailable) {
    const std::string text = DisplayText(QuestionText);
    const std::string title = DisplayText(CrashState.title);
    answer = platform::AskWithDialog(title.c_str(), text.c_str());
    if (answer == platform::Answer::Unavailable) answer = platform::AskOnTerminal(text.c_str());
  }
  switch (answer) {
    case platform::Answer::Yes:
      return kIdYes;
    case platform::Answer::No:
      return kIdNo;
    case platform::Answer::Unavailable:
      break;
  }
  return 0;
}

std::string FileUri(const wchar_t* path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  for (const unsigned char b : NativeBytes(path)) {
    const bool plain = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
                       b == '-' || b == '.' || b == '_' || b == '~' || b == '/';
    if (plain) {
      uri += static_cast<char>(b);
    } else {
      uri += '%';
      uri += kHex[b >> 4];
      uri += kHex[b & 15];
    }
  }
  return uri;
}

bool ShowInFolder(const wchar_t* const* names, int count) {
  const wchar_t* dir = CrashState.tempDir;
  if (!dir || !dir[0]) return false;
  // Each way of showing the folder decides, unless the system lacks it (Missing).
  const platform::ShowResult window =
      platform::ShowInFolderWindow(dir, names, count, StartupDone.load() == 0);
  if (window != platform::ShowResult::Missing) return window == platform::ShowResult::Shown;
  const size_t dirLen = wcslen(dir);
  auto joined = std::make_unique<wchar_t[]>(static_cast<size_t>(platform::kMaxPathUnits));
  std::vector<std::string> uris;
  for (int i = 0; i < count; ++i) {
    if (!names[i] ||
        dirLen + 2 + wcslen(names[i]) >= static_cast<size_t>(platform::kMaxPathUnits)) {
      continue;
    }
    MakePath(joined.get(), dir, names[i]);
    uris.push_back(FileUri(joined.get()));
  }
  std::vector<const char*> list;
  for (const std::string& uri : uris) list.push_back(uri.c_str());
  if (list.empty()) return platform::OpenFolderOnDesktop(NativeBytes(dir).c_str());
  const platform::ShowResult bus =
      platform::ShowItemsOnSessionBus(list.data(), static_cast<int>(list.size()));
  if (bus != platform::ShowResult::Missing) return bus == platform::ShowResult::Shown;
  return platform::OpenFolderOnDesktop(NativeBytes(dir).c_str());
}

bool VerifySignature(const uint8_t* data, size_t n, const uint8_t* sig, size_t sigLen,
                     const char* publicKeyPem) {
  if (!publicKeyPem || !publicKeyPem[0] || !sig || sigLen == 0 || (!data && n)) return false;
  bool ok = false;
  {
    std::unique_ptr<BIO, BioFree> pem(BIO_new_mem_buf(publicKeyPem, -1));
    std::unique_ptr<EVP_PKEY, PkeyFree> key(
        pem ? PEM_read_bio_PUBKEY(pem.get(), nullptr, &NoPassphrase, nullptr) : nullptr);
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (key && ctx) {
      const bool signsData =
          EVP_PKEY_is_a(key.get(), "ED25519") || EVP_PKEY_is_a(key.get(), "ED448");
      const EVP_MD* md = signsData ? nullptr : EVP_sha256();
      static const uint8_t kNothing = 0;
      ok = EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key.get()) == 1 &&
           EVP_DigestVerify(ctx.get(), sig, sigLen, n ? data : &kNothing, n) == 1;
    }
  }
  // A failed check leaves its reasons queued; none of them concerns anyone later.
  ERR_clear_error();
  return ok;
}

bool VerifyFileSignature(const wchar_t* path, const wchar_t* sigPath, const char* publicKeyPem) {
  if (!publicKeyPem || !publicKeyPem[0]) return false;
  std::vector<uint8_t> sig;
  std::vector<uint8_t> data;
  if (!platform::ReadWholeFile(sigPath, kMaxSignatureBytes, &sig) || sig.empty()) return false;
  if (!platform::ReadWholeFile(path, kMaxExecutableBytes, &data)) return false;
  return VerifySignature(data.data(), data.size(), sig.data(), sig.size(), publicKeyPem);
}

bool ExecutableSignatureVerifies() {
  const wchar_t* exe = ModulePath();
  if (!exe || !exe[0]) return false;
  if (platform::CodeSignatureVerifies(exe)) return true;
  // The detached signature counts only under a key the build embeds; without one the system's
  // code signature alone decides.
  if (!kSigningPublicKeyPem[0]) return false;
  const std::wstring sigPath = std::wstring(exe) + L".sig";
  return VerifyFileSignature(exe, sigPath.c_str(), kSigningPublicKeyPem);
}

int ReportHelperMain(int, char**) {
  InitProcess();
  InstallCrashHandler(ProgramTitle());
  // A crash in here still writes its log entry and dump, but asks nothing and opens nothing.
  CrashState.prompted = 1;
  // The helper talks to the user: its trace lines also show on a terminal standard error.
  EnsureConsole();
  FormatQuestion(QuestionText, kQuestionUnits);
  if (ExecutableSignatureVerifies() && AskUser() == kIdYes) UploadReport();
  const wchar_t* const names[] = {CrashState.logName, CrashState.dumpName};
  ShowInFolder(names, 2);
  return 0;
}

}  // namespace zyvrel
