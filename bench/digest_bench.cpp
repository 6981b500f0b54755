// Digest throughput on 1 MiB buffers: DigestCtx::Update per algorithm, each XXH3 build this
// processor can run, and OpenSSL's EVP SHA-256 as the reference for the classic SHA-256 calls.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/digest.h"
#include "engine/xxh3_select.h"

namespace zyvrel {
namespace {

constexpr uint32_t kBufBytes = 1u << 20;

// The fixed seed gives the same bytes in each run, so results can be compared. The buffer is built
// once, on the first call; the benchmarks call this before their timed loops, so filling it is not
// measured.
const std::vector<uint8_t>& Buffer() {
  static const std::vector<uint8_t> buf = [] {
    std::vector<uint8_t> b(kBufBytes);
    std::mt19937 gen(1);
    for (auto& c : b) c = static_cast<uint8_t>(gen());
    return b;
  }();
  return buf;
}

void BytesPerSecond(benchmark::State& st) {
  // Must run after the timed loop, when the iteration count is final. The cast makes the product
  // 64 bits wide: 5000 iterations are 5,242,880,000 bytes, too many for 32.
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * kBufBytes);
}

void BmDigestCtx(benchmark::State& st, HashAlgo algo) {
  const auto& buf = Buffer();
  // One context serves all iterations, so the loop times Update alone, over one ever longer
  // message; setup and Final stay outside.
  DigestCtx ctx(algo);
  for (auto _ : st) {
    if (!ctx.Update(buf.data(), kBufBytes)) st.SkipWithError("Update failed");
  }
  uint8_t out[kMaxDigestBytes];
  ctx.Final(out);
  // Marks the digest as used, so the compiler cannot drop the work that made it.
  benchmark::DoNotOptimize(out);
  BytesPerSecond(st);
}

void BmXxh3Build(benchmark::State& st, int level) {
  const auto& buf = Buffer();
  // The result is used without a null test, so level must be one that has a build; RegisterAll
  // passes 0 to CpuVectorLevel().
  const Xxh3Build& build = *Xxh3BuildForLevel(level);
  // The state is created, updated and destroyed through the same build, as its layout is known
  // only to that build.
  std::unique_ptr<void, int (*)(void*)> state(build.create(), build.destroy);
  build.reset(state.get());
  for (auto _ : st) build.update(state.get(), buf.data(), kBufBytes);
  uint64_t low = 0;
  uint64_t high = 0;
  build.digest(state.get(), &low, &high);
  benchmark::DoNotOptimize(low);
  benchmark::DoNotOptimize(high);
  BytesPerSecond(st);
}

void BmEvpSha256(benchmark::State& st) {
  const auto& buf = Buffer();
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The null test comes first, so init is not called without a context.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    st.SkipWithError("EVP_DigestInit_ex failed");
    return;
  }
  for (auto _ : st) EVP_DigestUpdate(ctx.get(), buf.data(), kBufBytes);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), out, &len);
  benchmark::DoNotOptimize(out);
  BytesPerSecond(st);
}

void RegisterAll() {
  const HashAlgo algos[] = {HashAlgo::Xxh3, HashAlgo::Xxh64,  HashAlgo::Md5,
                            HashAlgo::Sha1, HashAlgo::Sha256, HashAlgo::Sha512};
  for (HashAlgo algo : algos) {
    const wchar_t* w = AlgoLabel(algo);
    // Narrows the label one wchar_t to one char, which is right only while labels are plain ASCII.
    const std::string name =
        "DigestCtx/" + std::string(w, w + std::char_traits<wchar_t>::length(w));
    benchmark::RegisterBenchmark(name.c_str(), BmDigestCtx, algo);
  }
  // Registered at run time because the count depends on the processor: the upper bound is
  // included, so level 2 gives three benchmarks.
  for (int level = 0; level <= CpuVectorLevel(); ++level) {
    const std::string name = std::string("Xxh3Build/") + Xxh3BuildForLevel(level)->name;
    benchmark::RegisterBenchmark(name.c_str(), BmXxh3Build, level);
  }
  benchmark::RegisterBenchmark("EvpSha256", BmEvpSha256);
}

}  // namespace
}  // namespace zyvrel

int main(int argc, char** argv) {
  // Initialize takes the library's own flags out of argv, so what the next line finds there is
  // unknown.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  zyvrel::RegisterAll();
  // The context is added before the run because the report prints it ahead of the results.
  benchmark::AddCustomContext("cpu_vector_level", std::to_string(zyvrel::CpuVectorLevel()));
  benchmark::AddCustomContext("xxh3_dispatched",
                              zyvrel::Xxh3BuildForLevel(zyvrel::CpuVectorLevel())->name);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
