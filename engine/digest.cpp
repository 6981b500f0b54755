// Digest context over OpenSSL's MD5/SHA family, xxHash's XXH64 and XXH3 128-bit, and BLAKE3.
// XXH64 comes from the system libxxhash; XXH3 from one of four builds chosen once from the CPU
// vector level; BLAKE3 from its C library, which picks its own code for the processor.
#include "engine/digest.h"

#include <blake3.h>
#include <openssl/md5.h>
#include <openssl/sha.h>
#include <xxhash.h>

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

using Sha1Entry = OpenSslEntry<SHA_CTX, SHA1_Init, SHA1_Update, SHA1_Final>;
using Md5Entry = OpenSslEntry<MD5_CTX, MD5_Init, MD5_Update, MD5_Final>;
using Sha256Entry = OpenSslEntry<SHA256_CTX, SHA256_Init, SHA256_Update, SHA256_Final>;
using Sha512Entry = OpenSslEntry<SHA512_CTX, SHA512_Init, SHA512_Update, SHA512_Final>;

// One row per algorithm, in the order of the identifiers (1 to 7). XXH3, XXH64 and BLAKE3 (its
// vector code, and the big files' windows spread over the cores) outrun any disk; the other
// cryptographic digests are slower than a fast one.
constexpr AlgoRow kAlgoRows[] = {
    {HashAlgo::Sha1, L"sha1", L"sha1", "SHA1", 20, false, Sha1Entry::Init, Sha1Entry::Update,
     Sha1Entry::Final, Sha1Entry::Free},
    {HashAlgo::Md5, L"md5", L"md5", "MD5", 16, false, Md5Entry::Init, Md5Entry::Update,
     Md5Entry::Final, Md5Entry::Free},
    {HashAlgo::Sha256, L"sha256", L"sha256", "SHA256", 32, false, Sha256Entry::Init,
     Sha256Entry::Update, Sha256Entry::Final, Sha256Entry::Free},
    {HashAlgo::Xxh64, L"xxhash", L"xxh", "XXH64", 8, true, Xxh64Init, Xxh64Update, Xxh64Final,
     Xxh64Free},
    {HashAlgo::Xxh3, L"xxh3", L"xxh3", "XXH128", 16, true, Xxh3Init, Xxh3Update, Xxh3Final,
     Xxh3Free},
    {HashAlgo::Sha512, L"sha512", L"sha512", "SHA512", 64, false, Sha512Entry::Init,
     Sha512Entry::Update, Sha512Entry::Final, Sha512Entry::Free},
    {HashAlgo::Blake3, L"blake3", L"blake3", "BLAKE3", 32, true, Blake3Init, Blake3Update,
     Blake3Final, Blake3Free},
};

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
