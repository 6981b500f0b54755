// Digest context: one digest at a time over one of seven algorithms (OpenSSL's MD5/SHA family,
// xxHash's XXH64 and XXH3 128-bit, BLAKE3), results in canonical big-endian form (BLAKE3's bytes
// as it writes them).
#pragma once

#include <cstdint>
#include <span>

namespace zyvrel {

// The numeric values are stored by the command line and mapped to labels and sizes here.
enum class HashAlgo : uint32_t {
  None = 0,
  Sha1 = 1,
  Md5 = 2,
  Sha256 = 3,
  Xxh64 = 4,  // label "xxhash"
  Xxh3 = 5,   // XXH3 128-bit, the default
  Sha512 = 6,
  Blake3 = 7,  // 256-bit output
};

constexpr uint32_t kMaxDigestBytes = 64;

// What an algorithm is: its names, its result size, whether it outruns the disk, and its entry
// points on the state object that a DigestCtx holds (made by init when there is none).
struct AlgoRow {
  HashAlgo algo;
  const wchar_t* label;   // in front of a digest in result lines
  const wchar_t* option;  // the option word that selects it (--sha256)
  const char* tag;        // the tag of BSD-style lines ("SHA256 (name) = ...")
  uint32_t size;          // result bytes
  bool fast;              // faster than any disk: the reads stay on the hashing thread
  bool (*init)(void*& state);
  bool (*update)(void* state, const void* data, uint32_t len);
  bool (*final)(void* state, uint8_t* out);
  void (*free)(void* state);
};

// Every algorithm, in the order of the identifiers.
std::span<const AlgoRow> AlgoRows();
// The row of an identifier; null outside 1 to 7.
const AlgoRow* FindAlgo(HashAlgo algo);

// Label printed in front of a digest ("none" for an identifier outside 1 to 7).
const wchar_t* AlgoLabel(HashAlgo algo);
// Result size in bytes (0 for an identifier outside 1 to 7).
uint32_t AlgoSize(HashAlgo algo);

class DigestCtx {
 public:
  explicit DigestCtx(HashAlgo algo = HashAlgo::None);
  ~DigestCtx();
  DigestCtx(const DigestCtx&) = delete;
  DigestCtx& operator=(const DigestCtx&) = delete;

  // Prepares a new digest; reuses the state object when the algorithm stays the same.
  bool Init(HashAlgo algo);
  // Init(algo) again, only when updated or finalized since the last Init.
  bool ReinitIfUsed();
  bool Update(const void* data, uint32_t len);
  // Writes AlgoSize(algo) bytes to out (room for kMaxDigestBytes covers all); false, with out
  // untouched, when already finalized.
  bool Final(uint8_t* out);
  // Frees the state; algo becomes None. The flags stay as they are.
  void Release();

  HashAlgo algo() const { return algo_; }
  bool updated() const { return updated_; }
  bool finalized() const { return finalized_; }
  const void* state() const { return state_; }

 private:
  void* state_ = nullptr;
  const AlgoRow* row_ = nullptr;
  bool updated_ = false;
  bool finalized_ = false;
  HashAlgo algo_ = HashAlgo::None;
};

// 0 scalar, 1 SSE2, 2 AVX2, 3 AVX-512; computed once per process from CPUID and XGETBV.
int CpuVectorLevel();

// The level rule itself, on given register values, so it can be checked without the processor:
// leaf0Eax = highest leaf; leaf1Ecx/leaf1Edx from leaf 1; leaf7Ebx from leaf 7 sub-leaf 0 (only
// read when the highest leaf is at least 7); xcr0 = XGETBV(0) (only read when OSXSAVE is set).
int VectorLevelFrom(uint32_t leaf0Eax, uint32_t leaf1Ecx, uint32_t leaf1Edx, uint32_t leaf7Ebx,
                    uint64_t xcr0);

}  // namespace zyvrel
