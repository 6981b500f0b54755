// The version texts: the two identification strings, the notice lines cut out of them, the
// credit block of the libraries linked, and the two reports built from them.
#include "app/version.h"

#include <openssl/crypto.h>
#include <xxhash.h>

#include <cstring>
#include <memory>

#include "crash/crashstate.h"
#include "support/console.h"
#include "support/program.h"
#include "support/text.h"

namespace zyvrel {

// The identification strings, kept in the binary for what(1) and strings(1): the marker, the
// notice, a TAB, the source file and the version.
[[gnu::used]] static const char kIdentVersion[] =
    "@(#)Copyright (C) 2024-2026 Zyvrel developers\tversion.cpp " ZYVREL_VERSION;
[[gnu::used]] static const char kIdentSelf[] =
    "@(#)Copyright (C) 2026 Zyvrel developers\tversion.cpp " ZYVREL_VERSION;

namespace {

const wchar_t kVersionW[] = L"" ZYVREL_VERSION;

// The compiler that built this file, as a label of at most five characters and its version.
#if defined(__clang__)
constexpr char kToolchainLabel[] = "clang";
constexpr int kToolchainVersion =
    __clang_major__ * 10000 + __clang_minor__ * 100 + __clang_patchlevel__;
#elif defined(__GNUC__)
constexpr char kToolchainLabel[] = "g++";
constexpr int kToolchainVersion = __GNUC__ * 10000 + __GNUC_MINOR__ * 100 + __GNUC_PATCHLEVEL__;
#elif defined(_MSC_FULL_VER)
constexpr char kToolchainLabel[] = "VC++";
constexpr int kToolchainVersion = _MSC_FULL_VER;
#else
constexpr char kToolchainLabel[] = "C++";
constexpr int kToolchainVersion = 0;
#endif
static_assert(sizeof kToolchainLabel <= 6, "the label is padded to five characters");

// Made on first use while still empty, then kept.
char VersionNotice[256];
char SelfNotice[256];
char Credits[1024];

void MakeCredits() {
  const unsigned xxh = XXH_versionNumber();
  FmtA(Credits, sizeof Credits,
       "  Using Library:\r\n   xxHash: xxHash Library v%u.%u.%u, Copyright (C) Yann Collet\r\n"
       "   OpenSSL: %s",
       xxh / 10000, xxh / 100 % 100, xxh % 100, OpenSSL_version(OPENSSL_VERSION));
}

}  // namespace

int CutNoticeLine(const char* ident, char* out, int size) {
  if (size > 0) out[0] = 0;
  const char* c = strchr(ident, 'C');
  const char* tab = strchr(ident, '\t');
  if (!c || !tab || c > tab) return 0;
  return FmtA(out, size, "%.*s", static_cast<int>(tab - c), c);
}

int PrintVersion() {
  if (!VersionNotice[0]) CutNoticeLine(kIdentVersion, VersionNotice, sizeof VersionNotice);
  if (!Credits[0]) MakeCredits();
  std::unique_ptr<wchar_t[]> notice(U8toW(VersionNotice));
  std::unique_ptr<wchar_t[]> credits(U8toW(Credits));
  ErrMsg(L"Zyvrel ver%ls%ls\n  %ls\n%ls\n", kVersionW, L"", notice ? notice.get() : L"",
         credits ? credits.get() : L"");
  return 0;
}

int PrintSelfInfo() {
  if (!SelfNotice[0]) CutNoticeLine(kIdentSelf, SelfNotice, sizeof SelfNotice);
  const char* text =
      FmtTmpA("Zyvrel ver%s %s\n    %s\n    Build: %s\n    xxh3 : %s\n    %-5s: %d\n", kVersion, "",
              SelfNotice, BuildDate(), SelfDigest(), kToolchainLabel, kToolchainVersion);
  ErrMsg(L"%ls", U8toWTmp(text));
  return 0;
}

}  // namespace zyvrel
