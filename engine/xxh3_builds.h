// The four builds of the XXH3 code (128-bit, and the 64-bit result of xxhsum -H3) (scalar, SSE2,
// AVX2, AVX-512), each compiled from xxh3_build.c with its own vector setting and name prefix. Only
// reset, update and digest differ; one create and one free serve all four.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Xxh3Build {
  const char* name;
  // The state is an XXH3_state_t made by the build table's create.
  int (*reset)(void* state);  // seed 0, default secret; 0 = XXH_OK
  int (*update)(void* state, const void* data, size_t len);
  void (*digest)(const void* state, uint64_t* low, uint64_t* high);
  void* (*create)(void);
  int (*destroy)(void* state);
  // The 64-bit result on the same state type: its own reset, update and digest.
  int (*reset64)(void* state);
  int (*update64)(void* state, const void* data, size_t len);
  uint64_t (*digest64)(const void* state);
} Xxh3Build;

extern const Xxh3Build kXxh3Build_scalar;
extern const Xxh3Build kXxh3Build_sse2;
extern const Xxh3Build kXxh3Build_avx2;
extern const Xxh3Build kXxh3Build_avx512;

#ifdef __cplusplus
}
#endif
