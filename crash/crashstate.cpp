// The crash reporter's set-up: CrashState, the crash files' paths, the system's version text and
// the executable's identity.
#include "crash/crashstate.h"

#include <cstring>
#include <memory>

#include "crash/exlog.h"
#include "crash/filter.h"
#include "crash/reporthelper.h"
#include "engine/digest.h"
#include "platform/crash.h"
#include "platform/filemap.h"
#include "platform/scope.h"
#include "support/startup.h"
#include "support/text.h"

#ifndef ZYVREL_SUPPORT_MAIL
#define ZYVREL_SUPPORT_MAIL "crash-reports@zyvrel.invalid"
#endif

namespace zyvrel {

CrashInfo CrashState = {};

namespace {

char SelfDigestText[36] = "00";

constexpr wchar_t kMessage[] =
    L"An exception occured.\r\nThe exception info saved to \r\n %ls\r\n %ls.\r\n\r\n"
    L"Please send these files (with occurrence situation) "
    L"to " ZYVREL_SUPPORT_MAIL L".\r\n\r\nThe saved folder will be opened, if 'OK' is pushed.";

char* StrDupA(const char* src) {
  const size_t len = strlen(src);
  char* out = new char[len + 1];
  memcpy(out, src, len + 1);
  return out;
}

// The folder and a name joined, or an empty text when there is no folder or the path would not
// fit a path buffer of this system.
wchar_t* JoinCrashPath(const wchar_t* dir, const wchar_t* name) {
  const size_t len = wcslen(dir) + wcslen(name);
  if (!dir[0] || len >= static_cast<size_t>(platform::kMaxPathUnits)) return StrDupW(L"");
  auto buf = std::make_unique<wchar_t[]>(static_cast<size_t>(platform::kMaxPathUnits));
  MakePath(buf.get(), dir, name);
  return StrDupW(buf.get());
}

}  // namespace

const char* SelfDigest() {
  return SelfDigestText;
}

int FormatOsInfo(const platform::OsVersionInfo& v, char* buf, int size) {
  return FmtA(buf, size, "%02x/%02x/%02x/%02x/%02x/%02x", v.majorVersion, v.minorVersion,
              v.buildNumber, v.servicePackMajor, v.servicePackMinor, v.suiteMask);
}

void MakeCrashPaths() {
  for (wchar_t** held : {&CrashState.tempDir, &CrashState.logName, &CrashState.logPath,
                         &CrashState.dumpName, &CrashState.dumpPath}) {
    delete[] * held;
    *held = nullptr;
  }
  // The private folder below the temporary folder (on Windows the temporary folder itself, the
  // user's own); refused (empty) when it is a link or someone else's, and then no crash file is
  // ever written.
  auto dir = std::make_unique<wchar_t[]>(static_cast<size_t>(platform::kMaxPathUnits));
  platform::OpenCrashFolder(kCrashFolderPrefix, dir.get(), platform::kMaxPathUnits);
  CrashState.tempDir = StrDupW(dir.get());
  CrashState.logName = StrDupW(L"zyvrel_exception.log");
  CrashState.logPath = JoinCrashPath(CrashState.tempDir, CrashState.logName);
  CrashState.dumpName = StrDupW(L"zyvrel_exception.dmp");
  CrashState.dumpPath = JoinCrashPath(CrashState.tempDir, CrashState.dumpName);
  // Whatever was left in their place while the folder was open to others goes now; the crash
  // handler checks again before it writes.
  for (const wchar_t* name : {CrashState.logName, CrashState.dumpName}) {
    std::unique_ptr<char[]> bytes(WtoU8(name));
    if (bytes) platform::ClearUnfitCrashFile(bytes.get());
  }
}

bool IdentifyFile(const wchar_t* path, FileIdentity* out) {
  platform::FileView view;
  if (!path || !platform::MapWholeFile(path, &view)) return false;
  ScopeExit unmap([&view] { platform::UnmapFile(&view); });
  DigestCtx digest(HashAlgo::Xxh3);
  const auto* p = static_cast<const uint8_t*>(view.data);
  constexpr uint64_t kChunk = uint64_t{1} << 30;
  for (uint64_t done = 0; done < view.size;) {
    const uint64_t n = view.size - done < kChunk ? view.size - done : kChunk;
    digest.Update(p + done, static_cast<uint32_t>(n));
    done += n;
  }
  uint8_t sum[kMaxDigestBytes];
  if (!digest.Final(sum)) return false;
  out->size = static_cast<uint32_t>(view.size);
  BinToHexA(sum, static_cast<int>(AlgoSize(HashAlgo::Xxh3)), out->digest);
  out->time = platform::LocalTimeOf(view.mtimeSeconds, view.mtimeNanoseconds);
  return true;
}

void IdentifyExecutable() {
  FileIdentity id;
  if (!IdentifyFile(ModulePath(), &id)) return;
  CrashState.moduleSize = id.size;
  CrashState.moduleTime = id.time;
  memcpy(SelfDigestText, id.digest, sizeof SelfDigestText);
}

int InstallCrashHandler(const wchar_t* title) {
  CrashState.startTime = platform::LocalTimeNow();
  // The runtime library's invalid-parameter reports become a breakpoint exception where it has
  // such a hook (Windows, set with the fault handlers). glibc has none: its checked functions
  // (_FORTIFY_SOURCE) end the process with abort(), which reaches the fault handlers as SIGABRT.
  CrashState.title = StrDupW(title);
  CrashState.titleU8 = WtoU8(CrashState.title);
  CrashState.message = StrDupW(kMessage);
  CrashState.dumpType = kDefaultDumpType;
  CrashState.version = StrDupA(ZYVREL_VERSION);
  MakeCrashPaths();
  char info[1024];
  FormatOsInfo(platform::QueryOsVersion(), info, sizeof info);
  CrashState.osInfo = StrDupA(info);
  CrashState.moduleHandle = platform::ExecutableBase();
  PrepareCrashLog();
  PrepareReportHelper();
  InstallCrashFilter();
  // After the handlers, so a fault while the executable is read is reported with "00".
  IdentifyExecutable();
  return 1;
}

}  // namespace zyvrel
