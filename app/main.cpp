// Entry point: the report helper when the crash reporter started this process as one; otherwise
// the arguments as wide text (losslessly, whatever bytes they hold), then the run.
#include <string>
#include <vector>

#include "app/run.h"
#include "crash/reporthelper.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  if (zyvrel::IsReportHelper(argc, argv)) return zyvrel::ReportHelperMain(argc, argv);
  const std::vector<std::wstring> args = zyvrel::platform::ProgramArguments(argc, argv);
  std::vector<const wchar_t*> wargv;
  for (const std::wstring& arg : args) wargv.push_back(arg.c_str());
  wargv.push_back(nullptr);
  return zyvrel::RunMain(static_cast<int>(args.size()), wargv.data());
}
