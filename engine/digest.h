// Digest context: one digest at a time over one of the algorithm table's rows (OpenSSL's MD5,
// SHA-1, SHA-2, SHA-3, BLAKE2 and SM3; libb2's BLAKE2b at other lengths; zlib's CRC32; xxHash's
// XXH32, XXH64 and XXH3; BLAKE3), results in canonical big-endian form (the byte strings of the
// cryptographic digests as their libraries write them).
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
  Sha224 = 8,
  Sha384 = 9,
  Sha3_256 = 10,
  Sha3_512 = 11,
  Blake2b = 12,  // BLAKE2b-512, what b2sum prints
  Blake2s = 13,  // BLAKE2s-256
  Sm3 = 14,
  Crc32 = 15,  // zlib's CRC-32, as SFV files and rhash write it
  Xxh32 = 16,
  Xxh3_64 = 17,  // XXH3 64-bit (xxhsum -H3)
  // BLAKE2b at the shorter lengths of b2sum -l: 8 to 504 bits, 18 + (bits / 8 - 1) each.
  Blake2bShortest = 18,
  Blake2bLongestShort = 80,
};

// BLAKE2b with a result of `bytes` (1 to 64) bytes; None for any other length.
HashAlgo Blake2bOfBytes(uint32_t bytes);
// True for BLAKE2b at any length.
bool IsBlake2b(HashAlgo algo);

constexpr uint32_t kMaxDigestBytes = 64;

// What an algorithm is: its names, its result size, whether it outruns the disk, and its entry
// points on the state object that a DigestCtx holds (made by init when there is none).
struct AlgoRow {
  HashAlgo algo;
  const wchar_t* label;   // in front of a digest in result lines
  const wchar_t* option;  // the option word that selects it (--sha256)
  const char* tag;        // the tag of BSD-style lines ("SHA256 (name) = ...")
  const char* gnuPrefix;  // in front of the hex of GNU lines, as xxhsum writes XXH3's ("XXH3_")
  const char* family;     // rows of one design at several lengths share it ("sha3"); else null
  uint32_t size;          // result bytes
  bool fast;              // faster than any disk: the reads stay on the hashing thread
  bool (*init)(void*& state);
  bool (*update)(void* state, const void* data, uint32_t len);
  bool (*final)(void* state, uint8_t* out);
  void (*free)(void* state);
};

// Every algorithm, in the order of the identifiers.
std::span<const AlgoRow> AlgoRows();
// The row of an identifier; null for one that is no row's.
const AlgoRow* FindAlgo(HashAlgo algo);

// Label printed in front of a digest ("none" for an identifier that is no row's).
const wchar_t* AlgoLabel(HashAlgo algo);
// Result size in bytes (0 for an identifier that is no row's).
uint32_t AlgoSize(HashAlgo algo);
// Whether the linked libraries can compute the digest (a libcrypto may be built without SM3, or
// configured to load no provider of it); found once per algorithm.
bool AlgoAvailable(HashAlgo algo);
// The algorithm of algo's family (SHA-3, BLAKE2b, XXH3) whose result has `bytes` bytes: algo
// itself when its own has; None when the family has no such member.
HashAlgo FamilyMemberOfSize(HashAlgo algo, uint32_t bytes);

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
