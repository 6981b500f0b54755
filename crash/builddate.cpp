// The build date, fixed when the build is configured: ZYVREL_BUILD_DATE comes from CMake, in UTC,
// from SOURCE_DATE_EPOCH when that is set (reproducible builds).
#include "crash/crashstate.h"

#ifndef ZYVREL_BUILD_DATE
#error "ZYVREL_BUILD_DATE is set by the build for this file"
#endif

namespace zyvrel {

namespace {

constexpr char kBuildDate[] = ZYVREL_BUILD_DATE;
static_assert(sizeof kBuildDate == 20, "the build date reads YYYY/MM/DD hh:mm:ss");

}  // namespace

const char* BuildDate() {
  return kBuildDate;
}

}  // namespace zyvrel
