/* One build of the XXH3 code (128-bit and 64-bit results). CMake compiles this unit once per
 * instruction set with its own XXH_VECTOR, XXH_NAMESPACE (so the four copies of xxHash never share
 * a symbol) and table name ZYVREL_XXH3_TABLE; the table is the only name the rest of the program
 * uses. */
#if !defined(XXH_VECTOR) || !defined(XXH_NAMESPACE) || !defined(ZYVREL_XXH3_TABLE)
#error "xxh3_build.c needs XXH_VECTOR, XXH_NAMESPACE and ZYVREL_XXH3_TABLE"
#endif

#define XXH_STATIC_LINKING_ONLY
#define XXH_IMPLEMENTATION
#include <xxhash.h>

#include "engine/xxh3_builds.h"

/* The instruction set must really be enabled, or the build would silently fall back. */
#if XXH_VECTOR == XXH_SCALAR
#define ZYVREL_XXH3_NAME "scalar"
#elif XXH_VECTOR == XXH_SSE2 && defined(__SSE2__)
#define ZYVREL_XXH3_NAME "sse2"
#elif XXH_VECTOR == XXH_AVX2 && defined(__AVX2__)
#define ZYVREL_XXH3_NAME "avx2"
#elif XXH_VECTOR == XXH_AVX512 && defined(__AVX512F__)
#define ZYVREL_XXH3_NAME "avx512"
#else
#error "XXH_VECTOR does not match the instruction set this unit is compiled for"
#endif

static int Reset(void* state) {
  return (int)XXH3_128bits_reset((XXH3_state_t*)state);
}

static int Update(void* state, const void* data, size_t len) {
  return (int)XXH3_128bits_update((XXH3_state_t*)state, data, len);
}

static void Digest(const void* state, uint64_t* low, uint64_t* high) {
  const XXH128_hash_t h = XXH3_128bits_digest((const XXH3_state_t*)state);
  *low = h.low64;
  *high = h.high64;
}

static void* Create(void) {
  return XXH3_createState();
}

static int Destroy(void* state) {
  return (int)XXH3_freeState((XXH3_state_t*)state);
}

static int Reset64(void* state) {
  return (int)XXH3_64bits_reset((XXH3_state_t*)state);
}

static int Update64(void* state, const void* data, size_t len) {
  return (int)XXH3_64bits_update((XXH3_state_t*)state, data, len);
}

static uint64_t Digest64(const void* state) {
  return XXH3_64bits_digest((const XXH3_state_t*)state);
}

const Xxh3Build ZYVREL_XXH3_TABLE = {ZYVREL_XXH3_NAME, Reset,   Update,   Digest,  Create,
                                     Destroy,          Reset64, Update64, Digest64};
