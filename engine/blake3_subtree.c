// BLAKE3's subtrees, on the library's own compression functions (its internal header).
#include "engine/blake3_subtree.h"

#include <string.h>

#include "blake3_impl.h"

void Blake3SubtreePair(const uint8_t* data, size_t len, uint64_t chunk, uint8_t out[64]) {
  // A hasher that starts at the subtree's chunk takes the whole subtree in one step of its update
  // (compress_subtree_wide, all its vector lanes) and leaves the top two chaining values unmerged
  // on its stack, as the root could still be their parent.
  blake3_hasher h;
  blake3_hasher_init(&h);
  h.chunk.chunk_counter = chunk;
  blake3_hasher_update(&h, data, len);
  memcpy(out, h.cv_stack, 2 * BLAKE3_OUT_LEN);
}

// blake3.c's lazy merge: the stack keeps one chaining value per 1-bit of the chunks so far, and
// a merge waits until the next value comes, so that the root is only made when finishing.
static void PushCv(blake3_hasher* h, const uint8_t cv[BLAKE3_OUT_LEN], uint64_t chunk) {
  const size_t keep = popcnt(chunk);
  while (h->cv_stack_len > keep) {
    uint8_t* parent = &h->cv_stack[(h->cv_stack_len - 2) * BLAKE3_OUT_LEN];
    uint32_t words[8];
    memcpy(words, h->key, sizeof words);
    blake3_compress_in_place(words, parent, BLAKE3_BLOCK_LEN, 0, h->chunk.flags | PARENT);
    store_cv_words(parent, words);
    h->cv_stack_len -= 1;
  }
  memcpy(&h->cv_stack[h->cv_stack_len * BLAKE3_OUT_LEN], cv, BLAKE3_OUT_LEN);
  h->cv_stack_len += 1;
}

int Blake3PushPair(blake3_hasher* hasher, const uint8_t pair[64], uint64_t chunk, uint64_t chunks) {
  const blake3_chunk_state* c = &hasher->chunk;
  if (c->buf_len != 0 || c->blocks_compressed != 0 || c->chunk_counter != chunk || chunks < 2) {
    return 0;
  }
  PushCv(hasher, pair, chunk);
  PushCv(hasher, pair + BLAKE3_OUT_LEN, chunk + chunks / 2);
  hasher->chunk.chunk_counter = chunk + chunks;
  return 1;
}
