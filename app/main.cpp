// Entry point: the report helper when the crash reporter started this process as one; otherwise
// the arguments as wide text (losslessly, whatever bytes they hold), then the run.
#include <memory>
#include <vector>

#include "app/run.h"
#include "crash/reporthelper.h"
#include "support/text.h"

int main(int argc, char** argv) {
  if (zyvrel::IsReportHelper(argc, argv)) return zyvrel::ReportHelperMain(argc, argv);
  std::vector<std::unique_ptr<wchar_t[]>> owned;
  std::vector<const wchar_t*> wargv;
  for (int i = 0; i < argc; ++i) {
    owned.emplace_back(zyvrel::U8toW(argv[i]));
    wargv.push_back(owned.back() ? owned.back().get() : L"");
  }
  return zyvrel::RunMain(argc, wargv.data());
}
