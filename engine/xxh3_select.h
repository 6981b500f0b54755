// Engine-internal: which XXH3 build serves a vector level. The digest context takes its XXH3
// functions from here; tests and benchmarks use it to run one build directly.
#pragma once

#include "engine/xxh3_builds.h"

namespace zyvrel {

// 1 SSE2, 2 AVX2, 3 AVX-512, any other level the scalar build. The caller makes sure the
// processor can run the build (level <= CpuVectorLevel()).
const Xxh3Build* Xxh3BuildForLevel(int level);

}  // namespace zyvrel
