// Entry point: the report helper when the crash reporter started this process as one; otherwise
// the arguments as wide text (losslessly, whatever bytes they hold), then the run. An allocation
// that fails and that nothing below handled ends here: one line and exit code 1, never a crash.
#include <new>
#include <string>
#include <vector>

#include "app/run.h"
#include "crash/reporthelper.h"
#include "platform/process.h"
#include "support/outofmemory.h"

int main(int argc, char** argv) {
  zyvrel::InstallOutOfMemoryHandler();
  try {
    if (zyvrel::IsReportHelper(argc, argv)) return zyvrel::ReportHelperMain(argc, argv);
    const std::vector<std::wstring> args = zyvrel::platform::ProgramArguments(argc, argv);
    std::vector<const wchar_t*> wargv;
    for (const std::wstring& arg : args) wargv.push_back(arg.c_str());
    wargv.push_back(nullptr);
    return zyvrel::RunMain(static_cast<int>(args.size()), wargv.data());
  } catch (const std::bad_alloc&) {
    zyvrel::ReportOutOfMemory();
    return 1;
  }
}
