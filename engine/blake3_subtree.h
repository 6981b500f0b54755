// BLAKE3's tree from outside the library: the two chaining values under a whole subtree, made
// on any thread, and their place in a hasher's stack, where blake3.c's own update puts them.
#pragma once

#include <blake3.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The chaining values of the two halves of the subtree that `len` bytes make at chunk `chunk`
// (BLAKE3_CHUNK_LEN bytes a chunk): len is a power of two of at least two chunks and chunk a
// multiple of len's chunks. Neither is the root, so both are final whatever follows.
void Blake3SubtreePair(const uint8_t* data, size_t len, uint64_t chunk, uint8_t out[64]);

// Puts the pair of a subtree of `chunks` chunks at chunk `chunk` on the hasher's stack, merging
// what lies below it as blake3_hasher_update does: the hasher then stands where an update with
// the subtree's bytes would have left it. False, with the hasher untouched, when it does not
// stand at that chunk with nothing of a chunk held; the caller updates with the bytes then.
int Blake3PushPair(blake3_hasher* hasher, const uint8_t pair[64], uint64_t chunk, uint64_t chunks);

#ifdef __cplusplus
}
#endif
