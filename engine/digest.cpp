// Digest context over OpenSSL's MD5/SHA-1/SHA-2 functions and its EVP digests (SHA-224, SHA-384,
// SHA-3, BLAKE2b-512, BLAKE2s-256, SM3), libb2's BLAKE2b at the other lengths, zlib's CRC32,
// xxHash's XXH32, XXH64 and XXH3, and BLAKE3. XXH32 and XXH64 come from the system libxxhash;
// XXH3 from one of four builds chosen once from the CPU vector level; BLAKE3 from its C library,
// which picks its own code for the processor.
#include "engine/digest.h"

#include <blake2.h>
#include <blake3.h>
#include <openssl/evp.h>
#include <openssl/md5.h>
#include <openssl/sha.h>
#include <xxhash.h>
#include <zlib.h>

#include <atomic>
#include <cstring>
#include <iterator>
#include <mutex>
#include <new>
#include <span>

#include "engine/blake3tree.h"
#include "engine/xxh3_builds.h"
#include "engine/xxh3_select.h"
#include "platform/cpu.h"

namespace zyvrel {
namespace {

struct Xxh64Table {
  XXH64_state_t* (*create)();
  XXH_errorcode (*reset)(XXH64_state_t*, XXH64_hash_t seed);
  XXH_errorcode (*update)(XXH64_state_t*, const void*, size_t);
  XXH64_hash_t (*digest)(const XXH64_state_t*);
  XXH_errorcode (*free)(XXH64_state_t*);
};

// Process-wide, filled once on first use and only read afterwards.
std::once_flag Xxh64Once;
Xxh64Table Xxh64Funcs;
std::once_flag Xxh3Once;
Xxh3Build Xxh3Funcs;

void LoadXxh64Funcs() {
  std::call_once(Xxh64Once, [] {
    Xxh64Funcs = {&XXH64_createState, &XXH64_reset, &XXH64_update, &XXH64_digest, &XXH64_freeState};
  });
}

void LoadXxh3Funcs() {
  std::call_once(Xxh3Once, [] {
    const Xxh3Build* chosen = Xxh3BuildForLevel(CpuVectorLevel());
    Xxh3Funcs = *chosen;
    // The state layout does not depend on the build; create and free come from the scalar one,
    // which any processor can run.
    Xxh3Funcs.create = kXxh3Build_scalar.create;
    Xxh3Funcs.destroy = kXxh3Build_scalar.destroy;
  });
}

// Allocates the OpenSSL context structure when there is none, then runs its Init in place.
template <typename Ctx>
bool InitOpenSsl(void*& state, int (*init)(Ctx*)) {
  if (state == nullptr) state = new (std::nothrow) Ctx;
  return state != nullptr && init(static_cast<Ctx*>(state)) == 1;
}

void PutBe64(uint8_t* out, uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

void PutBe32(uint8_t* out, uint32_t v) {
  for (int i = 3; i >= 0; --i) {
    out[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

constexpr uint32_t Bit(int n) {
  return uint32_t{1} << n;
}

// The entry points of each algorithm, on the state object that the context holds.
template <typename Ctx, int (*InitFn)(Ctx*), int (*UpdateFn)(Ctx*, const void*, size_t),
          int (*FinalFn)(unsigned char*, Ctx*)>
struct OpenSslEntry {
  static bool Init(void*& state) { return InitOpenSsl<Ctx>(state, InitFn); }
  static bool Update(void* state, const void* data, uint32_t len) {
    return UpdateFn(static_cast<Ctx*>(state), data, len) == 1;
  }
  static bool Final(void* state, uint8_t* out) {
    return FinalFn(out, static_cast<Ctx*>(state)) == 1;
  }
  static void Free(void* state) { delete static_cast<Ctx*>(state); }
};

bool Xxh64Init(void*& state) {
  LoadXxh64Funcs();
  if (state == nullptr) state = Xxh64Funcs.create();
  return state != nullptr &&
         Xxh64Funcs.reset(static_cast<XXH64_state_t*>(state), XXH64_hash_t{0}) == XXH_OK;
}
bool Xxh64Update(void* state, const void* data, uint32_t len) {
  return Xxh64Funcs.update(static_cast<XXH64_state_t*>(state), data, len) == XXH_OK;
}
bool Xxh64Final(void* state, uint8_t* out) {
  PutBe64(out, Xxh64Funcs.digest(static_cast<const XXH64_state_t*>(state)));
  return true;
}
void Xxh64Free(void* state) {
  Xxh64Funcs.free(static_cast<XXH64_state_t*>(state));
}

bool Xxh3Init(void*& state) {
  LoadXxh3Funcs();
  if (state == nullptr) state = Xxh3Funcs.create();
  return state != nullptr && Xxh3Funcs.reset(state) == 0;
}
bool Xxh3Update(void* state, const void* data, uint32_t len) {
  return Xxh3Funcs.update(state, data, len) == 0;
}
bool Xxh3Final(void* state, uint8_t* out) {
  uint64_t low = 0;
  uint64_t high = 0;
  Xxh3Funcs.digest(state, &low, &high);
  PutBe64(out, high);
  PutBe64(out + 8, low);
  return true;
}
void Xxh3Free(void* state) {
  Xxh3Funcs.destroy(state);
}

bool Blake3Init(void*& state) {
  Blake3Ready();
  if (state == nullptr) state = new (std::nothrow) blake3_hasher;
  if (state == nullptr) return false;
  blake3_hasher_init(static_cast<blake3_hasher*>(state));
  return true;
}
bool Blake3Update(void* state, const void* data, uint32_t len) {
  blake3_hasher_update(static_cast<blake3_hasher*>(state), data, len);
  return true;
}
bool Blake3Final(void* state, uint8_t* out) {
  blake3_hasher_finalize(static_cast<const blake3_hasher*>(state), out, BLAKE3_OUT_LEN);
  return true;
}
void Blake3Free(void* state) {
  delete static_cast<blake3_hasher*>(state);
}

// OpenSSL's EVP digests, each fetched from the library once per process (an implicit fetch at
// every Init would cost a lookup per file); a digest the library lacks is null, and its Init
// fails.
template <const char* Name>
struct EvpEntry {
  static const EVP_MD* Md() {
    static EVP_MD* const md = EVP_MD_fetch(nullptr, Name, nullptr);
    return md;
  }
  static bool Init(void*& state) {
    const EVP_MD* md = Md();
    if (md == nullptr) return false;
    if (state == nullptr) state = EVP_MD_CTX_new();
    return state != nullptr &&
           EVP_DigestInit_ex2(static_cast<EVP_MD_CTX*>(state), md, nullptr) == 1;
  }
  static bool Update(void* state, const void* data, uint32_t len) {
    return EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(state), data, len) == 1;
  }
  static bool Final(void* state, uint8_t* out) {
    unsigned int n = 0;
    return EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(state), out, &n) == 1;
  }
  static void Free(void* state) { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(state)); }
};

constexpr char kSha224Name[] = "SHA2-224";
constexpr char kSha384Name[] = "SHA2-384";
constexpr char kSha3_256Name[] = "SHA3-256";
constexpr char kSha3_512Name[] = "SHA3-512";
constexpr char kBlake2b512Name[] = "BLAKE2B-512";
constexpr char kBlake2s256Name[] = "BLAKE2S-256";
constexpr char kSm3Name[] = "SM3";

// BLAKE2b at a length of its own: the length is in BLAKE2b's parameter block, so each one is a
// digest of its own (not a cut of BLAKE2b-512). OpenSSL 3.0 makes only the 512-bit one; libb2
// (the BLAKE2 authors' library) makes every length.
template <uint32_t Bytes>
struct Blake2bEntry {
  static bool Init(void*& state) {
    if (state == nullptr) state = new (std::nothrow) blake2b_state;
    return state != nullptr && blake2b_init(static_cast<blake2b_state*>(state), Bytes) == 0;
  }
  static bool Update(void* state, const void* data, uint32_t len) {
    return blake2b_update(static_cast<blake2b_state*>(state), static_cast<const uint8_t*>(data),
                          len) == 0;
  }
  static bool Final(void* state, uint8_t* out) {
    return blake2b_final(static_cast<blake2b_state*>(state), out, Bytes) == 0;
  }
  static void Free(void* state) { delete static_cast<blake2b_state*>(state); }
};

// zlib's CRC-32, the running value in a state of its own.
bool Crc32Init(void*& state) {
  if (state == nullptr) state = new (std::nothrow) uLong;
  if (state == nullptr) return false;
  *static_cast<uLong*>(state) = crc32(0L, Z_NULL, 0);
  return true;
}
bool Crc32Update(void* state, const void* data, uint32_t len) {
  uLong& crc = *static_cast<uLong*>(state);
  crc = crc32(crc, static_cast<const Bytef*>(data), len);
  return true;
}
bool Crc32Final(void* state, uint8_t* out) {
  PutBe32(out, static_cast<uint32_t>(*static_cast<const uLong*>(state)));
  return true;
}
void Crc32Free(void* state) {
  delete static_cast<uLong*>(state);
}

bool Xxh32Init(void*& state) {
  if (state == nullptr) state = XXH32_createState();
  return state != nullptr &&
         XXH32_reset(static_cast<XXH32_state_t*>(state), XXH32_hash_t{0}) == XXH_OK;
}
bool Xxh32Update(void* state, const void* data, uint32_t len) {
  return XXH32_update(static_cast<XXH32_state_t*>(state), data, len) == XXH_OK;
}
bool Xxh32Final(void* state, uint8_t* out) {
  PutBe32(out, XXH32_digest(static_cast<const XXH32_state_t*>(state)));
  return true;
}
void Xxh32Free(void* state) {
  XXH32_freeState(static_cast<XXH32_state_t*>(state));
}

// XXH3's 64-bit result from the same build as the 128-bit one.
bool Xxh3_64Init(void*& state) {
  LoadXxh3Funcs();
  if (state == nullptr) state = Xxh3Funcs.create();
  return state != nullptr && Xxh3Funcs.reset64(state) == 0;
}
bool Xxh3_64Update(void* state, const void* data, uint32_t len) {
  return Xxh3Funcs.update64(state, data, len) == 0;
}
bool Xxh3_64Final(void* state, uint8_t* out) {
  PutBe64(out, Xxh3Funcs.digest64(state));
  return true;
}

using Sha1Entry = OpenSslEntry<SHA_CTX, SHA1_Init, SHA1_Update, SHA1_Final>;
using Md5Entry = OpenSslEntry<MD5_CTX, MD5_Init, MD5_Update, MD5_Final>;
using Sha256Entry = OpenSslEntry<SHA256_CTX, SHA256_Init, SHA256_Update, SHA256_Final>;
using Sha512Entry = OpenSslEntry<SHA512_CTX, SHA512_Init, SHA512_Update, SHA512_Final>;
using Sha224Entry = EvpEntry<kSha224Name>;
using Sha384Entry = EvpEntry<kSha384Name>;
using Sha3_256Entry = EvpEntry<kSha3_256Name>;
using Sha3_512Entry = EvpEntry<kSha3_512Name>;
using Blake2b512Entry = EvpEntry<kBlake2b512Name>;
using Blake2s256Entry = EvpEntry<kBlake2s256Name>;
using Sm3Entry = EvpEntry<kSm3Name>;

#define ZYVREL_ENTRY(e) e::Init, e::Update, e::Final, e::Free
// BLAKE2b at `bits` (a multiple of 8 below 512): label "blake2b-256", option word "blake2b_256",
// tag "BLAKE2b-256" as b2sum -l 256 --tag writes it.
#define ZYVREL_BLAKE2B_ROW(bits)                                                                   \
  {                                                                                                \
    static_cast<HashAlgo>(17 + (bits) / 8), L"blake2b-" #bits, L"blake2b_" #bits,                  \
        "BLAKE2b-" #bits, "", "blake2b", (bits) / 8, false, ZYVREL_ENTRY(Blake2bEntry<(bits) / 8>) \
  }

// One row per algorithm, in the order of the identifiers. XXH3, XXH64, XXH32, CRC32 and BLAKE3
// (its vector code, and the big files' windows spread over the cores) outrun any disk; the other
// cryptographic digests are slower than a fast one.
constexpr AlgoRow kAlgoRows[] = {
    {HashAlgo::Sha1, L"sha1", L"sha1", "SHA1", "", nullptr, 20, false, ZYVREL_ENTRY(Sha1Entry)},
    {HashAlgo::Md5, L"md5", L"md5", "MD5", "", nullptr, 16, false, ZYVREL_ENTRY(Md5Entry)},
    {HashAlgo::Sha256, L"sha256", L"sha256", "SHA256", "", nullptr, 32, false,
     ZYVREL_ENTRY(Sha256Entry)},
    {HashAlgo::Xxh64, L"xxhash", L"xxh", "XXH64", "", nullptr, 8, true, Xxh64Init, Xxh64Update,
     Xxh64Final, Xxh64Free},
    {HashAlgo::Xxh3, L"xxh3", L"xxh3", "XXH128", "", "xxh3", 16, true, Xxh3Init, Xxh3Update,
     Xxh3Final, Xxh3Free},
    {HashAlgo::Sha512, L"sha512", L"sha512", "SHA512", "", nullptr, 64, false,
     ZYVREL_ENTRY(Sha512Entry)},
    {HashAlgo::Blake3, L"blake3", L"blake3", "BLAKE3", "", nullptr, 32, true, Blake3Init,
     Blake3Update, Blake3Final, Blake3Free},
    {HashAlgo::Sha224, L"sha224", L"sha224", "SHA224", "", nullptr, 28, false,
     ZYVREL_ENTRY(Sha224Entry)},
    {HashAlgo::Sha384, L"sha384", L"sha384", "SHA384", "", nullptr, 48, false,
     ZYVREL_ENTRY(Sha384Entry)},
    {HashAlgo::Sha3_256, L"sha3-256", L"sha3_256", "SHA3-256", "", "sha3", 32, false,
     ZYVREL_ENTRY(Sha3_256Entry)},
    {HashAlgo::Sha3_512, L"sha3-512", L"sha3_512", "SHA3-512", "", "sha3", 64, false,
     ZYVREL_ENTRY(Sha3_512Entry)},
    {HashAlgo::Blake2b, L"blake2b", L"blake2b", "BLAKE2b", "", "blake2b", 64, false,
     ZYVREL_ENTRY(Blake2b512Entry)},
    {HashAlgo::Blake2s, L"blake2s", L"blake2s", "BLAKE2s", "", nullptr, 32, false,
     ZYVREL_ENTRY(Blake2s256Entry)},
    {HashAlgo::Sm3, L"sm3", L"sm3", "SM3", "", nullptr, 32, false, ZYVREL_ENTRY(Sm3Entry)},
    {HashAlgo::Crc32, L"crc32", L"crc32", "CRC32", "", nullptr, 4, true, Crc32Init, Crc32Update,
     Crc32Final, Crc32Free},
    {HashAlgo::Xxh32, L"xxh32", L"xxh32", "XXH32", "", nullptr, 4, true, Xxh32Init, Xxh32Update,
     Xxh32Final, Xxh32Free},
    {HashAlgo::Xxh3_64, L"xxh3-64", L"xxh3_64", "XXH3", "XXH3_", "xxh3", 8, true, Xxh3_64Init,
     Xxh3_64Update, Xxh3_64Final, Xxh3Free},
    // clang-format off
    ZYVREL_BLAKE2B_ROW(8),   ZYVREL_BLAKE2B_ROW(16),  ZYVREL_BLAKE2B_ROW(24),
    ZYVREL_BLAKE2B_ROW(32),  ZYVREL_BLAKE2B_ROW(40),  ZYVREL_BLAKE2B_ROW(48),
    ZYVREL_BLAKE2B_ROW(56),  ZYVREL_BLAKE2B_ROW(64),  ZYVREL_BLAKE2B_ROW(72),
    ZYVREL_BLAKE2B_ROW(80),  ZYVREL_BLAKE2B_ROW(88),  ZYVREL_BLAKE2B_ROW(96),
    ZYVREL_BLAKE2B_ROW(104), ZYVREL_BLAKE2B_ROW(112), ZYVREL_BLAKE2B_ROW(120),
    ZYVREL_BLAKE2B_ROW(128), ZYVREL_BLAKE2B_ROW(136), ZYVREL_BLAKE2B_ROW(144),
    ZYVREL_BLAKE2B_ROW(152), ZYVREL_BLAKE2B_ROW(160), ZYVREL_BLAKE2B_ROW(168),
    ZYVREL_BLAKE2B_ROW(176), ZYVREL_BLAKE2B_ROW(184), ZYVREL_BLAKE2B_ROW(192),
    ZYVREL_BLAKE2B_ROW(200), ZYVREL_BLAKE2B_ROW(208), ZYVREL_BLAKE2B_ROW(216),
    ZYVREL_BLAKE2B_ROW(224), ZYVREL_BLAKE2B_ROW(232), ZYVREL_BLAKE2B_ROW(240),
    ZYVREL_BLAKE2B_ROW(248), ZYVREL_BLAKE2B_ROW(256), ZYVREL_BLAKE2B_ROW(264),
    ZYVREL_BLAKE2B_ROW(272), ZYVREL_BLAKE2B_ROW(280), ZYVREL_BLAKE2B_ROW(288),
    ZYVREL_BLAKE2B_ROW(296), ZYVREL_BLAKE2B_ROW(304), ZYVREL_BLAKE2B_ROW(312),
    ZYVREL_BLAKE2B_ROW(320), ZYVREL_BLAKE2B_ROW(328), ZYVREL_BLAKE2B_ROW(336),
    ZYVREL_BLAKE2B_ROW(344), ZYVREL_BLAKE2B_ROW(352), ZYVREL_BLAKE2B_ROW(360),
    ZYVREL_BLAKE2B_ROW(368), ZYVREL_BLAKE2B_ROW(376), ZYVREL_BLAKE2B_ROW(384),
    ZYVREL_BLAKE2B_ROW(392), ZYVREL_BLAKE2B_ROW(400), ZYVREL_BLAKE2B_ROW(408),
    ZYVREL_BLAKE2B_ROW(416), ZYVREL_BLAKE2B_ROW(424), ZYVREL_BLAKE2B_ROW(432),
    ZYVREL_BLAKE2B_ROW(440), ZYVREL_BLAKE2B_ROW(448), ZYVREL_BLAKE2B_ROW(456),
    ZYVREL_BLAKE2B_ROW(464), ZYVREL_BLAKE2B_ROW(472), ZYVREL_BLAKE2B_ROW(480),
    ZYVREL_BLAKE2B_ROW(488), ZYVREL_BLAKE2B_ROW(496), ZYVREL_BLAKE2B_ROW(504),
    // clang-format on
};
#undef ZYVREL_BLAKE2B_ROW
#undef ZYVREL_ENTRY

// Each row stands at its identifier's place.
constexpr bool RowsInOrder() {
  for (size_t i = 0; i < std::size(kAlgoRows); ++i) {
    if (static_cast<uint32_t>(kAlgoRows[i].algo) != i + 1) return false;
  }
  return true;
}
static_assert(RowsInOrder());
static_assert(std::size(kAlgoRows) == static_cast<uint32_t>(HashAlgo::Blake2bLongestShort));

}  // namespace

std::span<const AlgoRow> AlgoRows() {
  return kAlgoRows;
}

const AlgoRow* FindAlgo(HashAlgo algo) {
  const auto id = static_cast<uint32_t>(algo);
  return id >= 1 && id <= std::size(kAlgoRows) ? &kAlgoRows[id - 1] : nullptr;
}

const wchar_t* AlgoLabel(HashAlgo algo) {
  const AlgoRow* row = FindAlgo(algo);
  return row ? row->label : L"none";
}

uint32_t AlgoSize(HashAlgo algo) {
  const AlgoRow* row = FindAlgo(algo);
  return row ? row->size : 0;
}

bool AlgoAvailable(HashAlgo algo) {
  // 0 not known yet, 1 available, 2 not; a race only computes the answer twice.
  static std::atomic<uint8_t> known[std::size(kAlgoRows) + 1];
  const auto id = static_cast<uint32_t>(algo);
  if (FindAlgo(algo) == nullptr) return false;
  uint8_t state = known[id].load(std::memory_order_relaxed);
  if (state == 0) {
    DigestCtx probe;
    state = probe.Init(algo) ? 1 : 2;
    known[id].store(state, std::memory_order_relaxed);
  }
  return state == 1;
}

HashAlgo Blake2bOfBytes(uint32_t bytes) {
  if (bytes == 64) return HashAlgo::Blake2b;
  if (bytes == 0 || bytes > 64) return HashAlgo::None;
  return static_cast<HashAlgo>(static_cast<uint32_t>(HashAlgo::Blake2bShortest) + bytes - 1);
}

bool IsBlake2b(HashAlgo algo) {
  const auto id = static_cast<uint32_t>(algo);
  return algo == HashAlgo::Blake2b || (id >= static_cast<uint32_t>(HashAlgo::Blake2bShortest) &&
                                       id <= static_cast<uint32_t>(HashAlgo::Blake2bLongestShort));
}

HashAlgo FamilyMemberOfSize(HashAlgo algo, uint32_t bytes) {
  const AlgoRow* row = FindAlgo(algo);
  if (!row) return HashAlgo::None;
  if (row->size == bytes) return algo;
  if (!row->family) return HashAlgo::None;
  for (const AlgoRow& other : AlgoRows()) {
    if (other.size == bytes && other.family && strcmp(other.family, row->family) == 0) {
      return other.algo;
    }
  }
  return HashAlgo::None;
}

const Xxh3Build* Xxh3BuildForLevel(int level) {
  switch (level) {
    case 1:
      return &kXxh3Build_sse2;
    case 2:
      return &kXxh3Build_avx2;
    case 3:
      return &kXxh3Build_avx512;
    default:
      return &kXxh3Build_scalar;
  }
}

DigestCtx::DigestCtx(HashAlgo algo) {
  if (algo != HashAlgo::None) Init(algo);
}

DigestCtx::~DigestCtx() {
  Release();
}

bool DigestCtx::Init(HashAlgo algo) {
  if (algo_ != HashAlgo::None && algo != algo_) Release();
  algo_ = algo;
  updated_ = false;
  finalized_ = false;
  row_ = FindAlgo(algo);
  return row_ != nullptr && row_->init(state_);
}

bool DigestCtx::ReinitIfUsed() {
  if (!updated_ && !finalized_) return true;
  return Init(algo_);
}

bool DigestCtx::Update(const void* data, uint32_t len) {
  updated_ = true;
  if (state_ == nullptr || row_ == nullptr) return false;
  return row_->update(state_, data, len);
}

bool DigestCtx::Final(uint8_t* out) {
  if (finalized_) return false;
  finalized_ = true;
  if (state_ == nullptr || row_ == nullptr) return false;
  return row_->final(state_, out);
}

void DigestCtx::Release() {
  // Only a known algorithm ever holds a state.
  if (state_ != nullptr && row_ != nullptr) row_->free(state_);
  state_ = nullptr;
  row_ = nullptr;
  algo_ = HashAlgo::None;
}

int VectorLevelFrom(uint32_t leaf0Eax, uint32_t leaf1Ecx, uint32_t leaf1Edx, uint32_t leaf7Ebx,
                    uint64_t xcr0) {
  constexpr uint32_t kSse2 = Bit(26);                    // leaf 1 EDX
  constexpr uint32_t kXsaveOsxsave = Bit(26) | Bit(27);  // leaf 1 ECX
  constexpr uint32_t kAvx2 = Bit(5);                     // leaf 7 EBX
  constexpr uint32_t kAvx512f = Bit(16);                 // leaf 7 EBX
  constexpr uint64_t kYmmState = 0x6;                    // XMM | YMM
  constexpr uint64_t kZmmState = 0xE6;  // XMM | YMM | opmask | ZMM_Hi256 | Hi16_ZMM

  if (leaf0Eax == 0) return 0;
  if ((leaf1Edx & kSse2) == 0) return 0;
  if (leaf0Eax < 7) return 1;
  if ((leaf1Ecx & kXsaveOsxsave) != kXsaveOsxsave) return 1;
  if ((leaf7Ebx & kAvx2) == 0 || (xcr0 & kYmmState) != kYmmState) return 1;
  if ((leaf7Ebx & kAvx512f) != 0 && (xcr0 & kZmmState) == kZmmState) return 3;
  return 2;
}

int CpuVectorLevel() {
  static const int level = [] {
    const platform::CpuIdRegs leaf0 = platform::CpuId(0, 0);
    if (leaf0.eax == 0) return 0;
    const platform::CpuIdRegs leaf1 = platform::CpuId(1, 0);
    // Leaf 7 and XCR0 only exist (and XGETBV only runs) past these two checks.
    uint32_t leaf7Ebx = 0;
    uint64_t xcr0 = 0;
    constexpr uint32_t kXsaveOsxsave = Bit(26) | Bit(27);
    if (leaf0.eax >= 7 && (leaf1.ecx & kXsaveOsxsave) == kXsaveOsxsave) {
      leaf7Ebx = platform::CpuId(7, 0).ebx;
      xcr0 = platform::XGetBv(0);
    }
    return VectorLevelFrom(leaf0.eax, leaf1.ecx, leaf1.edx, leaf7Ebx, xcr0);
  }();
  return level;
}

}  // namespace zyvrel
