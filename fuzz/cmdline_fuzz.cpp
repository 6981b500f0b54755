// The command-line grammar on any argument vector: the input's zero bytes separate the
// arguments. The options read must always describe a run the program can make or a usage error.
#include <cstdint>
#include <cwchar>
#include <string>
#include <vector>

#include "app/cmdline.h"
#include "engine/hashjob.h"
#include "fuzz/fuzz_util.h"

using namespace zyvrel;
using zyvrel::fuzz::Split;
using zyvrel::fuzz::Wide;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::wstring> args = {L"zyvrel"};
  for (const std::string& part : Split(data, size)) {
    if (args.size() == 64) break;
    args.push_back(Wide(part));
  }
  std::vector<const wchar_t*> argv;
  for (const std::wstring& a : args) argv.push_back(a.c_str());
  const int argc = static_cast<int>(argv.size());

  const CmdOptions o = ParseCommandLine(argc, argv.data());
  switch (o.action) {
    case CmdAction::Run:
      // Something to hash, and read shapes the pipeline can take.
      FUZZ_REQUIRE(o.firstFile >= 1 && o.firstFile < argc);
      FUZZ_REQUIRE(o.unit == 0 || (o.unit >= kRequestAlign && (o.unit & (o.unit - 1)) == 0));
      break;
    case CmdAction::Usage:
    case CmdAction::Version:
    case CmdAction::Self:
      break;
    default:
      FUZZ_REQUIRE(!"unknown action");
  }
  FUZZ_REQUIRE(o.stopOnError <= 1 && o.recursive <= 1 && o.verbose <= 1);
  FUZZ_REQUIRE(AlgoSize(o.algo) > 0);
  // Every argument before the first file is an option: it starts with '-' or '/'.
  for (int i = 1; o.action == CmdAction::Run && i < o.firstFile; ++i) {
    FUZZ_REQUIRE(argv[i][0] == L'-' || argv[i][0] == L'/');
  }

  // The number reader and the unit rounding on every argument's text.
  for (int i = 1; i < argc; ++i) {
    const uint32_t n = ReadNumber(argv[i]);
    const uint32_t unit = EffectiveIoUnit(n);
    if (unit != 0) {
      FUZZ_REQUIRE(unit >= n && unit >= kRequestAlign && (unit & (unit - 1)) == 0);
      FUZZ_REQUIRE(unit == kRequestAlign || unit / 2 < n);
    } else {
      FUZZ_REQUIRE(n == 0 || n > 0x80000000u);
    }
  }
  return 0;
}
