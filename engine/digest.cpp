// Digest context over OpenSSL's MD5/SHA family and xxHash's XXH64 and XXH3 128-bit. XXH64 comes
// from the system libxxhash; XXH3 from one of four builds chosen once from the CPU vector level.
#include "engine/digest.h"

#include <openssl/md5.h>
#include <openssl/sha.h>
#include <xxhash.h>

#include <iterator>
#include <mutex>
#include <new>

#include "engine/xxh3_builds.h"
#include "engine/xxh3_select.h"
#include "platform/cpu.h"

namespace zyvrel {
namespace {

struct AlgoInfo {
  const wchar_t* label;
  uint32_t size;
};

// Indexed by the HashAlgo value; entry 0 serves every identifier outside 1 to 6.
constexpr AlgoInfo kAlgoInfo[] = {
    {L"none", 0},   {L"sha1", 20}, {L"md5", 16},    {L"sha256", 32},
    {L"xxhash", 8}, {L"xxh3", 16}, {L"sha512", 64},
};

const AlgoInfo& InfoOf(HashAlgo algo) {
  const auto id = static_cast<uint32_t>(algo);
  return id < std::size(kAlgoInfo) ? kAlgoInfo[id] : kAlgoInfo[0];
}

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

}  // namespace

const wchar_t* AlgoLabel(HashAlgo algo) {
  return InfoOf(algo).label;
}

uint32_t AlgoSize(HashAlgo algo) {
  return InfoOf(algo).size;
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
  switch (algo) {
    case HashAlgo::Sha1:
      return InitOpenSsl<SHA_CTX>(state_, SHA1_Init);
    case HashAlgo::Md5:
      return InitOpenSsl<MD5_CTX>(state_, MD5_Init);
    case HashAlgo::Sha256:
      return InitOpenSsl<SHA256_CTX>(state_, SHA256_Init);
    case HashAlgo::Sha512:
      return InitOpenSsl<SHA512_CTX>(state_, SHA512_Init);
    case HashAlgo::Xxh64:
      LoadXxh64Funcs();
      if (state_ == nullptr) state_ = Xxh64Funcs.create();
      return state_ != nullptr &&
             Xxh64Funcs.reset(static_cast<XXH64_state_t*>(state_), XXH64_hash_t{0}) == XXH_OK;
    case HashAlgo::Xxh3:
      LoadXxh3Funcs();
      if (state_ == nullptr) state_ = Xxh3Funcs.create();
      return state_ != nullptr && Xxh3Funcs.reset(state_) == 0;
    default:
      return false;
  }
}

bool DigestCtx::ReinitIfUsed() {
  if (!updated_ && !finalized_) return true;
  return Init(algo_);
}

bool DigestCtx::Update(const void* data, uint32_t len) {
  updated_ = true;
  if (state_ == nullptr) return false;
  switch (algo_) {
    case HashAlgo::Sha1:
      return SHA1_Update(static_cast<SHA_CTX*>(state_), data, len) == 1;
    case HashAlgo::Md5:
      return MD5_Update(static_cast<MD5_CTX*>(state_), data, len) == 1;
    case HashAlgo::Sha256:
      return SHA256_Update(static_cast<SHA256_CTX*>(state_), data, len) == 1;
    case HashAlgo::Sha512:
      return SHA512_Update(static_cast<SHA512_CTX*>(state_), data, len) == 1;
    case HashAlgo::Xxh64:
      return Xxh64Funcs.update(static_cast<XXH64_state_t*>(state_), data, len) == XXH_OK;
    case HashAlgo::Xxh3:
      return Xxh3Funcs.update(state_, data, len) == 0;
    default:
      return false;
  }
}

bool DigestCtx::Final(uint8_t* out) {
  if (finalized_) return false;
  finalized_ = true;
  if (state_ == nullptr) return false;
  switch (algo_) {
    case HashAlgo::Sha1:
      return SHA1_Final(out, static_cast<SHA_CTX*>(state_)) == 1;
    case HashAlgo::Md5:
      return MD5_Final(out, static_cast<MD5_CTX*>(state_)) == 1;
    case HashAlgo::Sha256:
      return SHA256_Final(out, static_cast<SHA256_CTX*>(state_)) == 1;
    case HashAlgo::Sha512:
      return SHA512_Final(out, static_cast<SHA512_CTX*>(state_)) == 1;
    case HashAlgo::Xxh64:
      PutBe64(out, Xxh64Funcs.digest(static_cast<const XXH64_state_t*>(state_)));
      return true;
    case HashAlgo::Xxh3: {
      uint64_t low = 0;
      uint64_t high = 0;
      Xxh3Funcs.digest(state_, &low, &high);
      PutBe64(out, high);
      PutBe64(out + 8, low);
      return true;
    }
    default:
      return false;
  }
}

void DigestCtx::Release() {
  if (state_ != nullptr) {
    switch (algo_) {
      case HashAlgo::Sha1:
        delete static_cast<SHA_CTX*>(state_);
        break;
      case HashAlgo::Md5:
        delete static_cast<MD5_CTX*>(state_);
        break;
      case HashAlgo::Sha256:
        delete static_cast<SHA256_CTX*>(state_);
        break;
      case HashAlgo::Sha512:
        delete static_cast<SHA512_CTX*>(state_);
        break;
      case HashAlgo::Xxh64:
        Xxh64Funcs.free(static_cast<XXH64_state_t*>(state_));
        break;
      case HashAlgo::Xxh3:
        Xxh3Funcs.destroy(state_);
        break;
      default:
        break;  // no other algorithm ever holds a state
    }
  }
  state_ = nullptr;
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
