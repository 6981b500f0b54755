// Digest context: known answers, chunked feeding against the libraries' one-shot functions, the
// four XXH3 builds, the context's state rules and the CPU vector level rule.
#include "engine/digest.h"

#include <gtest/gtest.h>
#include <openssl/md5.h>
#include <openssl/sha.h>
#include <xxhash.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/xxh3_select.h"

namespace zyvrel {
namespace {

using Bytes = std::vector<uint8_t>;

// The algorithms the digest tests loop over. Each of them has its own case in OneShot; one added
// here without a case there would be compared with a buffer of zeros.
constexpr HashAlgo kAllAlgos[] = {HashAlgo::Sha1,  HashAlgo::Md5,  HashAlgo::Sha256,
                                  HashAlgo::Xxh64, HashAlgo::Xxh3, HashAlgo::Sha512};

std::string Hex(const uint8_t* p, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    // The high nibble goes first and leading zeros stay, so the byte 0x0f gives "0f" and n bytes
    // give 2n digits, the form the command-line tools print.
    s += kDigits[p[i] >> 4];
    s += kDigits[p[i] & 15];
  }
  return s;
}
std::string Hex(const Bytes& b) {
  return Hex(b.data(), b.size());
}

std::string AlgoName(HashAlgo algo) {
  const wchar_t* w = AlgoLabel(algo);
  // The range constructor narrows each wchar_t to a char, which keeps the text intact only while
  // labels are plain ASCII.
  return std::string(w, w + std::wcslen(w));
}

Bytes RandomBytes(size_t n, uint32_t seed) {
  // The standard fixes mt19937's output for a given seed, so a failing length fails again on the
  // next run with the same bytes. One draw is spent per byte and its low 8 bits are kept.
  std::mt19937 gen(seed);
  Bytes b(n);
  for (auto& c : b) c = static_cast<uint8_t>(gen());
  return b;
}

// The libraries' one-shot functions, results in the same canonical form as DigestCtx::Final.
Bytes OneShot(HashAlgo algo, const uint8_t* p, size_t n) {
  // Sized by the engine's own AlgoSize and zero-filled. The library calls write their full digest
  // here, so AlgoSize must not be smaller than that. An algorithm without a case below comes back
  // as zeros.
  Bytes out(AlgoSize(algo));
  switch (algo) {
    case HashAlgo::Sha1:
      SHA1(p, n, out.data());
      break;
    case HashAlgo::Md5:
      MD5(p, n, out.data());
      break;
    case HashAlgo::Sha256:
      SHA256(p, n, out.data());
      break;
    case HashAlgo::Sha512:
      SHA512(p, n, out.data());
      break;
    case HashAlgo::Xxh64: {
      XXH64_canonical_t c;
      // The canonical form is big-endian whatever the host's byte order, so the bytes can be
      // compared directly. The seed is 0, and the context's result must match that.
      XXH64_canonicalFromHash(&c, XXH64(p, n, 0));
      std::memcpy(out.data(), c.digest, sizeof c.digest);
      break;
    }
    case HashAlgo::Xxh3: {
      XXH128_canonical_t c;
      // Here the canonical form is the high 64 bits, then the low 64 bits, each big-endian: 16
      // bytes in all.
      XXH128_canonicalFromHash(&c, XXH3_128bits(p, n));
      std::memcpy(out.data(), c.digest, sizeof c.digest);
      break;
    }
    default:
      break;
  }
  return out;
}

// Chunk sizes cycled through while feeding: odd sizes on both sides of the 64- and 128-byte
// blocks and XXH3's 64-byte stripe and 240-byte cutoff, plus empty updates.
constexpr uint32_t kChunks[] = {1, 0, 3, 63, 65, 7, 239, 241, 127, 129, 1021, 0, 4099};

// Feeds [p, p+n) to an update function in the cycled chunk sizes; whole = one call.
template <typename UpdateFn>
void Feed(const uint8_t* p, size_t n, bool whole, UpdateFn update) {
  if (whole) {
    update(p, n);
    return;
  }
  // The test on i makes the loop run once even for n = 0, so empty input still reaches update. For
  // n = 5 the lengths are 1, 0, 3 and then 63 cut to the 1 byte left. A zero entry does not
  // advance off, so the list needs at least one nonzero size for the loop to end.
  for (size_t off = 0, i = 0; off < n || i == 0; ++i) {
    const size_t len = std::min<size_t>(kChunks[i % std::size(kChunks)], n - off);
    // Empty updates get a null pointer, so update functions must accept null when the length is 0.
    // One pass over the list feeds 5995 bytes, after which the sizes start over.
    update(len == 0 ? nullptr : p + off, len);
    off += len;
  }
}

// Runs one full digest on the caller's context. Init comes first, so a context already finalised
// by an earlier call can be passed again. The checks are EXPECT because gtest's ASSERT macros
// return without a value and do not compile in a function that returns one.
Bytes WithCtx(DigestCtx& ctx, HashAlgo algo, const uint8_t* p, size_t n, bool whole) {
  EXPECT_TRUE(ctx.Init(algo));
  Feed(p, n, whole, [&](const uint8_t* q, size_t len) {
    // Update takes a 32-bit length, so a single piece must stay below 4 GiB; the longest input in
    // these tests is 1 MiB + 1.
    EXPECT_TRUE(ctx.Update(q, static_cast<uint32_t>(len)));
  });
  Bytes out(AlgoSize(algo));
  EXPECT_TRUE(ctx.Final(out.data()));
  return out;
}

// Uses a fresh context for each call, so nothing carries over from an earlier digest; the overload
// above is the one that tests reuse.
Bytes WithCtx(HashAlgo algo, const uint8_t* p, size_t n, bool whole = true) {
  DigestCtx ctx;
  return WithCtx(ctx, algo, p, n, whole);
}

Bytes WithCtx(HashAlgo algo, const std::string& s) {
  return WithCtx(algo, reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// Runs one XXH3 build directly, canonical form.
Bytes WithBuild(const Xxh3Build& b, const uint8_t* p, size_t n, bool whole) {
  // The build's functions work on an opaque state: create, then reset before the first update,
  // then digest, and destroy last, or the state leaks. Reset and update report success as 0.
  void* st = b.create();
  EXPECT_NE(st, nullptr);
  EXPECT_EQ(b.reset(st), 0);
  Feed(p, n, whole, [&](const uint8_t* q, size_t len) { EXPECT_EQ(b.update(st, q, len), 0); });
  uint64_t low = 0;
  uint64_t high = 0;
  b.digest(st, &low, &high);
  b.destroy(st);
  XXH128_canonical_t c;
  // The digest comes back as two numbers, low half first, which is also the field order of
  // XXH128_hash_t. The canonical form then puts the high half first, matching OneShot.
  XXH128_canonicalFromHash(&c, XXH128_hash_t{low, high});
  return Bytes(c.digest, c.digest + sizeof c.digest);
}

// Lengths 0..300 and both sides of the block, stripe and buffer sizes further up.
std::vector<size_t> TestLengths() {
  // Gives 301 short lengths and 7 x 3 longer ones, 322 in all, in ascending order. Callers size
  // their data with lens.back(), 1048577 bytes, so the largest length must stay last or the
  // digests would read past the buffer.
  std::vector<size_t> lens;
  for (size_t n = 0; n <= 300; ++n) lens.push_back(n);
  for (size_t base : {512, 1024, 2048, 4096, 16384, 65536, 1 << 20}) {
    for (size_t n : {base - 1, base, base + 1}) lens.push_back(n);
  }
  return lens;
}

const std::string kMillionA(1000000, 'a');
// 56 bytes, or 448 bits. With the padding byte and the 8-byte length, SHA-1, SHA-256 and MD5 need
// 65 bytes, one more than a block, so the padding spills into a second block.
const std::string k448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
// 112 bytes, or 896 bits: the same edge for SHA-512, whose 128-byte block cannot hold 112 + 1 + 16
// = 129 bytes.
const std::string k896 =
    "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopq"
    "rsmnopqrstnopqrstu";

TEST(DigestCtxTest, LabelsAndSizes) {
  struct Case {
    uint32_t id;
    const char* label;
    uint32_t size;
  };
  // The ids are written as numbers, so renumbering the enum fails here. Ids 18 to 80 are the
  // shortened BLAKE2b digests, with the length being id - 17: 49 gives 32 bytes and 80 gives 63.
  // The full 64 bytes have their own id, 12. From 81 on an id is unknown and reads as "none" with
  // size 0.
  const Case cases[] = {
      {0, "none", 0},          {1, "sha1", 20},     {2, "md5", 16},         {3, "sha256", 32},
      {4, "xxhash", 8},        {5, "xxh3", 16},     {6, "sha512", 64},      {7, "blake3", 32},
      {8, "sha224", 28},       {9, "sha384", 48},   {10, "sha3-256", 32},   {11, "sha3-512", 64},
      {12, "blake2b", 64},     {13, "blake2s", 32}, {14, "sm3", 32},        {15, "crc32", 4},
      {16, "xxh32", 4},        {17, "xxh3-64", 8},  {18, "blake2b-8", 1},   {49, "blake2b-256", 32},
      {80, "blake2b-504", 63}, {81, "none", 0},     {0xFFFFFFFF, "none", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(AlgoName(static_cast<HashAlgo>(c.id)), c.label);
    EXPECT_EQ(AlgoSize(static_cast<HashAlgo>(c.id)), c.size);
  }
}

// Expected values from md5sum, sha1sum, sha256sum, sha512sum, b3sum and xxhsum -H1 / -H2.
TEST(DigestCtxTest, KnownAnswers) {
  struct Case {
    HashAlgo algo;
    // Points at the strings below or at the file's constants, so the million-byte input is not
    // copied into each row; the strings must outlive the table.
    const std::string* input;
    const char* hex;
  };
  const std::string empty;
  const std::string abc = "abc";
  const Case cases[] = {
      {HashAlgo::Md5, &empty, "d41d8cd98f00b204e9800998ecf8427e"},
      {HashAlgo::Md5, &abc, "900150983cd24fb0d6963f7d28e17f72"},
      {HashAlgo::Md5, &k448, "8215ef0796a20bcaaae116d3876c664a"},
      {HashAlgo::Md5, &kMillionA, "7707d6ae4e027c70eea2a935c2296f21"},
      {HashAlgo::Sha1, &empty, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {HashAlgo::Sha1, &abc, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {HashAlgo::Sha1, &k448, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {HashAlgo::Sha1, &kMillionA, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      {HashAlgo::Sha256, &empty,
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {HashAlgo::Sha256, &abc, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {HashAlgo::Sha256, &k448, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {HashAlgo::Sha256, &kMillionA,
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {HashAlgo::Blake3, &empty,
       "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
      {HashAlgo::Blake3, &abc, "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85"},
      {HashAlgo::Sha512, &empty,
       "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
       "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
      {HashAlgo::Sha512, &abc,
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
       "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
      {HashAlgo::Sha512, &k896,
       "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018"
       "501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545e96e55b874be909"},
      {HashAlgo::Sha512, &kMillionA,
       "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973eb"
       "de0ff244877ea60a4cb0432ce577c31beb009c5c2c49aa2e4eadb217ad8cc09b"},
      {HashAlgo::Xxh64, &empty, "ef46db3751d8e999"},
      {HashAlgo::Xxh64, &abc, "44bc2cf5ad770999"},
      {HashAlgo::Xxh64, &kMillionA, "dc483aaa9b4fdc40"},
      {HashAlgo::Xxh3, &empty, "99aa06d3014798d86001c324468d497f"},
      {HashAlgo::Xxh3, &abc, "06b05ab6733a618578af5f94892f3950"},
      {HashAlgo::Xxh3, &k896, "97d535cb0c62bf199c12d0b7e499edb8"},
      {HashAlgo::Xxh3, &kMillionA, "a545df8e384a9579b1fd6fae5285c4eb"},
      // The later rows, from Python's hashlib and zlib, openssl dgst -sm3 and xxhsum -H0 / -H3.
      {HashAlgo::Sha224, &empty, "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f"},
      {HashAlgo::Sha224, &abc, "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
      {HashAlgo::Sha384, &abc,
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed"
       "8086072ba1e7cc2358baeca134c825a7"},
      {HashAlgo::Sha3_256, &empty,
       "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a"},
      {HashAlgo::Sha3_256, &abc,
       "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532"},
      {HashAlgo::Sha3_512, &abc,
       "b751850b1a57168a5693cd924b6b096e08f621827444f70d884f5d0240d2712e"
       "10e116e9192af3c91a7ec57647e3934057340b4cf408d5a56592f8274eec53f0"},
      {HashAlgo::Blake2b, &empty,
       "786a02f742015903c6c6fd852552d272912f4740e15847618a86e217f71f5419"
       "d25e1031afee585313896444934eb04b903a685b1448b755d56f701afe9be2ce"},
      {HashAlgo::Blake2b, &abc,
       "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
       "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923"},
      // BLAKE2b's length is in its parameter block: BLAKE2b-256 is no cut of BLAKE2b-512.
      {Blake2bOfBytes(32), &empty,
       "0e5751c026e543b2e8ab2eb06099daa1d1e5df47778f7787faab45cdf12fe3a8"},
      {Blake2bOfBytes(32), &abc,
       "bddd813c634239723171ef3fee98579b94964e3bb1cb3e427262c8c068d52319"},
      {Blake2bOfBytes(1), &abc, "6b"},
      {HashAlgo::Blake2s, &abc, "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982"},
      {HashAlgo::Sm3, &empty, "1ab21d8355cfa17f8e61194831e81a8f22bec8c728fefb747ed035eb5082aa2b"},
      {HashAlgo::Sm3, &abc, "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0"},
      {HashAlgo::Crc32, &empty, "00000000"},
      {HashAlgo::Crc32, &abc, "352441c2"},
      {HashAlgo::Xxh32, &empty, "02cc5d05"},
      {HashAlgo::Xxh32, &abc, "32d153ff"},
      {HashAlgo::Xxh3_64, &empty, "2d06800538d394c2"},
      {HashAlgo::Xxh3_64, &abc, "78af5f94892f3950"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(AlgoName(c.algo) + " of " + std::to_string(c.input->size()) + " bytes");
    EXPECT_EQ(Hex(WithCtx(c.algo, *c.input)), c.hex);
  }
}

TEST(DigestCtxTest, Blake2bLengthsAndFamilies) {
  EXPECT_EQ(Blake2bOfBytes(64), HashAlgo::Blake2b);
  EXPECT_EQ(Blake2bOfBytes(1), HashAlgo::Blake2bShortest);
  EXPECT_EQ(Blake2bOfBytes(63), HashAlgo::Blake2bLongestShort);
  EXPECT_EQ(Blake2bOfBytes(0), HashAlgo::None);
  EXPECT_EQ(Blake2bOfBytes(65), HashAlgo::None);
  // Walks every valid length and checks that the id, the size, the family lookup and the tag
  // agree. The lengths 0 and 65 just outside the range give None above.
  for (uint32_t bytes = 1; bytes <= 64; ++bytes) {
    SCOPED_TRACE(bytes);
    const HashAlgo algo = Blake2bOfBytes(bytes);
    EXPECT_TRUE(IsBlake2b(algo));
    EXPECT_EQ(AlgoSize(algo), bytes);
    EXPECT_EQ(FamilyMemberOfSize(HashAlgo::Blake2b, bytes), algo);
    // The tag counts bits while the id counts bytes: 1 byte is "BLAKE2b-8" and 32 bytes are
    // "BLAKE2b-256". Only the full 64 bytes go without a suffix.
    EXPECT_EQ(std::string(FindAlgo(algo)->tag),
              bytes == 64 ? "BLAKE2b" : "BLAKE2b-" + std::to_string(8 * bytes));
  }
  EXPECT_FALSE(IsBlake2b(HashAlgo::Blake2s));
  // Any member of a family finds its sibling by size, in both directions for XXH3. SHA-256 does
  // not lead to SHA-512 this way: asking it for 64 bytes gives None, and None has no members at
  // all.
  EXPECT_EQ(FamilyMemberOfSize(HashAlgo::Sha3_256, 64), HashAlgo::Sha3_512);
  EXPECT_EQ(FamilyMemberOfSize(HashAlgo::Xxh3, 8), HashAlgo::Xxh3_64);
  EXPECT_EQ(FamilyMemberOfSize(HashAlgo::Xxh3_64, 16), HashAlgo::Xxh3);
  EXPECT_EQ(FamilyMemberOfSize(HashAlgo::Sha256, 32), HashAlgo::Sha256);
  EXPECT_EQ(FamilyMemberOfSize(HashAlgo::Sha256, 64), HashAlgo::None);
  EXPECT_EQ(FamilyMemberOfSize(HashAlgo::None, 32), HashAlgo::None);
}

// XXH64 reads like the number; XXH128 reads high half then low half, each like the number.
TEST(DigestCtxTest, XxhResultsReadLikeTheLibraryValues) {
  for (const std::string s : {"", "abc"}) {
    SCOPED_TRACE("input \"" + s + "\"");
    char text[40];
    // The padding to 16 digits matters: without it a value with leading zero digits would print
    // shorter than the hex of its 8 bytes.
    std::snprintf(text, sizeof text, "%016llx",
                  static_cast<unsigned long long>(XXH64(s.data(), s.size(), 0)));
    EXPECT_EQ(Hex(WithCtx(HashAlgo::Xxh64, s)), text);
    const XXH128_hash_t h = XXH3_128bits(s.data(), s.size());
    std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(h.high64),
                  static_cast<unsigned long long>(h.low64));
    EXPECT_EQ(Hex(WithCtx(HashAlgo::Xxh3, s)), text);
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    EXPECT_EQ(WithCtx(HashAlgo::Xxh64, s), OneShot(HashAlgo::Xxh64, p, s.size()));
    EXPECT_EQ(WithCtx(HashAlgo::Xxh3, s), OneShot(HashAlgo::Xxh3, p, s.size()));
  }
}

// One context per algorithm, reused across lengths as the file hasher does.
TEST(DigestCtxTest, ChunkedRandomDataMatchesOneShot) {
  const std::vector<size_t> lens = TestLengths();
  const Bytes data = RandomBytes(lens.back(), 2024);
  for (HashAlgo algo : kAllAlgos) {
    // The context lives across all lengths and both ways of feeding, so state left over from one
    // digest would show up as a wrong result in the next.
    DigestCtx ctx;
    for (size_t n : lens) {
      const Bytes want = OneShot(algo, data.data(), n);
      for (bool whole : {true, false}) {
        SCOPED_TRACE(AlgoName(algo) + " length " + std::to_string(n) + (whole ? " whole" : ""));
        // ASSERT ends the test at the first mismatch; one fault would otherwise be reported for
        // hundreds of lengths. Comparing hex rather than raw bytes keeps the message readable.
        ASSERT_EQ(Hex(WithCtx(ctx, algo, data.data(), n, whole)), Hex(want));
      }
    }
  }
}

TEST(DigestCtxTest, EveryRunnableXxh3BuildGivesTheSameBytes) {
  const int maxLevel = CpuVectorLevel();
  const std::vector<size_t> lens = TestLengths();
  const Bytes data = RandomBytes(lens.back(), 77);
  std::string ran;
  // Stops at the level of the CPU at hand, since a build for a higher level could execute
  // instructions this machine does not have. Level 0, the scalar build, runs everywhere.
  for (int level = 0; level <= maxLevel; ++level) {
    const Xxh3Build& build = *Xxh3BuildForLevel(level);
    if (!ran.empty()) ran += ',';
    ran += build.name;
    for (size_t n : lens) {
      const Bytes want = OneShot(HashAlgo::Xxh3, data.data(), n);
      for (bool whole : {true, false}) {
        SCOPED_TRACE(std::string(build.name) + " length " + std::to_string(n));
        ASSERT_EQ(Hex(WithBuild(build, data.data(), n, whole)), Hex(want));
      }
    }
  }
  // The test passes on a machine that can run only some of the builds, so the names of those that
  // ran are recorded with the result and printed.
  RecordProperty("xxh3_builds_run", ran);
  std::printf("XXH3 builds checked: %s (CPU vector level %d)\n", ran.c_str(), maxLevel);
}

TEST(DigestCtxTest, BuildForLevel) {
  const struct {
    int level;
    const char* name;
  } cases[] = {{-1, "scalar"}, {0, "scalar"}, {1, "sse2"},
               {2, "avx2"},    {3, "avx512"}, {4, "scalar"}};
  // Levels outside 0 to 3, such as -1 and 4, fall back to the scalar build. Only the name is read
  // and no build is run, so all rows can be checked on any CPU.
  for (const auto& c : cases) EXPECT_STREQ(Xxh3BuildForLevel(c.level)->name, c.name) << c.level;
}

TEST(DigestCtxTest, ConstructWithAlgoInitialises) {
  for (HashAlgo algo : kAllAlgos) {
    SCOPED_TRACE(AlgoName(algo));
    DigestCtx ctx(algo);
    EXPECT_EQ(ctx.algo(), algo);
    EXPECT_NE(ctx.state(), nullptr);
    Bytes out(AlgoSize(algo));
    // Final without any Update is valid after construction and gives the digest of the empty
    // input.
    ASSERT_TRUE(ctx.Final(out.data()));
    EXPECT_EQ(out, OneShot(algo, nullptr, 0));
  }
  // A context built without an algorithm holds no state and has neither flag set.
  DigestCtx none;
  EXPECT_EQ(none.algo(), HashAlgo::None);
  EXPECT_EQ(none.state(), nullptr);
  EXPECT_FALSE(none.updated());
  EXPECT_FALSE(none.finalized());
}

TEST(DigestCtxTest, SecondFinalFailsAndLeavesBufferUntouched) {
  for (HashAlgo algo : kAllAlgos) {
    SCOPED_TRACE(AlgoName(algo));
    DigestCtx ctx(algo);
    uint8_t first[kMaxDigestBytes];
    ASSERT_TRUE(ctx.Final(first));
    uint8_t second[kMaxDigestBytes];
    // The whole buffer is filled with a pattern and checked, not just AlgoSize bytes, so a write
    // of any length by the refused Final would be noticed.
    std::memset(second, 0xA5, sizeof second);
    EXPECT_FALSE(ctx.Final(second));
    for (uint8_t b : second) ASSERT_EQ(b, 0xA5);
  }
}

TEST(DigestCtxTest, ReinitIfUsed) {
  const auto abc = reinterpret_cast<const uint8_t*>("abc");
  // Ways a context gets used before ReinitIfUsed restarts it.
  using Use = void (*)(DigestCtx&);
  // The three ways cover each flag alone and both together: finalised only, updated only, and
  // updated then finalised. The lambdas capture nothing, which is what lets them convert to plain
  // function pointers.
  const Use uses[] = {
      [](DigestCtx& c) {
        uint8_t o[kMaxDigestBytes];
        c.Final(o);
      },
      [](DigestCtx& c) { c.Update("junk", 4); },
      [](DigestCtx& c) {
        c.Update("junk", 4);
        uint8_t o[kMaxDigestBytes];
        c.Final(o);
      },
  };
  for (HashAlgo algo : kAllAlgos) {
    SCOPED_TRACE(AlgoName(algo));
    DigestCtx ctx(algo);
    // Kept to compare addresses later: restarting must reuse the same state instead of allocating
    // another.
    const void* state = ctx.state();
    Bytes out(AlgoSize(algo));
    // Fresh: nothing changes, the result stays that of the empty input.
    EXPECT_TRUE(ctx.ReinitIfUsed());
    EXPECT_EQ(ctx.state(), state);
    ASSERT_TRUE(ctx.Final(out.data()));
    EXPECT_EQ(out, OneShot(algo, nullptr, 0));
    // Used: the digest restarts on the same state and only later data counts.
    for (Use use : uses) {
      // The context is finalised at this point, by the check above or by the previous round, so
      // Init gives each kind of use a clean start.
      ASSERT_TRUE(ctx.Init(algo));
      use(ctx);
      ASSERT_TRUE(ctx.ReinitIfUsed());
      EXPECT_EQ(ctx.state(), state);
      EXPECT_FALSE(ctx.updated());
      EXPECT_FALSE(ctx.finalized());
      ASSERT_TRUE(ctx.Update(abc, 3));
      ASSERT_TRUE(ctx.Final(out.data()));
      // Had the restart kept the earlier data, this would be the digest of "junkabc" instead of
      // "abc".
      EXPECT_EQ(out, OneShot(algo, abc, 3));
    }
  }
}

TEST(DigestCtxTest, InitKeepsStateForSameAlgoAndReplacesItForAnother) {
  for (HashAlgo algo : kAllAlgos) {
    SCOPED_TRACE(AlgoName(algo));
    DigestCtx ctx(algo);
    const void* state = ctx.state();
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(ctx.Init(algo));
      // Repeating Init with the same algorithm must leave the state where it is.
      EXPECT_EQ(ctx.state(), state);
    }
    // Switching to every other algorithm gives a working state of that algorithm.
    for (HashAlgo other : kAllAlgos) {
      // The context is not set back between rounds, so each switch starts from the algorithm of
      // the round before, with a finalised state.
      ASSERT_TRUE(ctx.Init(other));
      EXPECT_EQ(ctx.algo(), other);
      // The address is not compared with the old one here, because an allocator may hand out the
      // block just freed again.
      EXPECT_NE(ctx.state(), nullptr);
      Bytes out(AlgoSize(other));
      ASSERT_TRUE(ctx.Update("abc", 3));
      ASSERT_TRUE(ctx.Final(out.data()));
      EXPECT_EQ(out, OneShot(other, reinterpret_cast<const uint8_t*>("abc"), 3));
    }
  }
}

TEST(DigestCtxTest, ReleaseEmptiesButKeepsFlags) {
  DigestCtx ctx(HashAlgo::Xxh3);
  ASSERT_TRUE(ctx.Update("x", 1));
  ctx.Release();
  EXPECT_EQ(ctx.state(), nullptr);
  EXPECT_EQ(ctx.algo(), HashAlgo::None);
  // Release drops the state and the algorithm but not the record that data was fed, so updated()
  // alone does not tell whether a context can still be used.
  EXPECT_TRUE(ctx.updated());
  uint8_t out[kMaxDigestBytes] = {};
  EXPECT_FALSE(ctx.Update("x", 1));
  EXPECT_FALSE(ctx.Final(out));
  ctx.Release();  // twice is harmless
  EXPECT_EQ(ctx.state(), nullptr);
}

TEST(DigestCtxTest, InvalidAlgoFailsEveryOperation) {
  // The ids are None, the first one past the last valid id, and the largest 32-bit value.
  for (uint32_t id : {0u, 81u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(id);
    const auto algo = static_cast<HashAlgo>(id);
    DigestCtx ctx(HashAlgo::Sha256);
    EXPECT_FALSE(ctx.Init(algo));  // releases the SHA-256 state first
    EXPECT_EQ(ctx.state(), nullptr);
    // The rejected id is stored even though Init failed, so algo() alone does not prove that a
    // context works; state() is null.
    EXPECT_EQ(ctx.algo(), algo);
    EXPECT_TRUE(ctx.ReinitIfUsed());  // not used yet: nothing to do
    EXPECT_FALSE(ctx.Update("abc", 3));
    // Even an empty update fails without a state, whereas on a live context it succeeds.
    EXPECT_FALSE(ctx.Update(nullptr, 0));
    uint8_t out[kMaxDigestBytes];
    std::memset(out, 0x5A, sizeof out);
    EXPECT_FALSE(ctx.Final(out));
    for (uint8_t b : out) ASSERT_EQ(b, 0x5A);
    // The same call succeeded above, before any use. The failed Update and Final calls in between
    // count as use, so it now has to start over with an invalid algorithm, and fails.
    EXPECT_FALSE(ctx.ReinitIfUsed());
    EXPECT_EQ(AlgoSize(ctx.algo()), 0u);
    EXPECT_EQ(AlgoName(ctx.algo()), "none");
  }
}

TEST(DigestCtxTest, EmptyUpdateChangesNothing) {
  for (HashAlgo algo : kAllAlgos) {
    SCOPED_TRACE(AlgoName(algo));
    DigestCtx ctx(algo);
    EXPECT_TRUE(ctx.Update(nullptr, 0));
    EXPECT_TRUE(ctx.Update("abc", 0));
    // An empty update counts as use although it adds no data, so a later ReinitIfUsed restarts the
    // digest rather than skipping it.
    EXPECT_TRUE(ctx.updated());
    Bytes out(AlgoSize(algo));
    ASSERT_TRUE(ctx.Final(out.data()));
    EXPECT_EQ(out, OneShot(algo, nullptr, 0));
  }
}

TEST(CpuVectorLevelTest, RuleOnRegisterValues) {
  constexpr uint32_t kSse2 = 1u << 26;                  // leaf 1 EDX
  constexpr uint32_t kOsx = (1u << 26) | (1u << 27);    // leaf 1 ECX: XSAVE, OSXSAVE
  constexpr uint32_t kAvx2 = 1u << 5;                   // leaf 7 EBX
  constexpr uint32_t kAvx512 = (1u << 5) | (1u << 16);  // leaf 7 EBX: AVX2, AVX512F
  struct Case {
    const char* what;
    // The highest CPUID leaf, then the registers named by leaf. The rule takes them as plain
    // values, so CPUs and operating systems other than the one running the test can be described.
    uint32_t maxLeaf, ecx1, edx1, ebx7;
    // The register states the operating system saves: bit 1 for XMM, bit 2 for YMM, bits 5 to 7
    // for the AVX-512 parts. AVX2 needs 0x6 and AVX-512 needs 0xE6; bit 0, the x87 state, is not
    // required.
    uint64_t xcr0;
    int level;
  };
  // Most rows take a full AVX-512 machine and remove one thing, so the level drops to what is
  // still usable. For example 0xE3 is 0xE7 without bit 2, the YMM state, which leaves only SSE2,
  // level 1. With highest leaf 6, the leaf 7 value must be ignored even though it claims AVX-512.
  const Case cases[] = {
      {"no leaf beyond 0", 0, kOsx, kSse2, kAvx512, 0xE7, 0},
      {"no SSE2", 13, kOsx, 0, kAvx512, 0xE7, 0},
      {"highest leaf 6", 6, kOsx, kSse2, kAvx512, 0xE7, 1},
      {"XSAVE without OSXSAVE", 13, 1u << 26, kSse2, kAvx512, 0xE7, 1},
      {"OSXSAVE without XSAVE", 13, 1u << 27, kSse2, kAvx512, 0xE7, 1},
      {"no AVX2", 13, kOsx, kSse2, 1u << 16, 0xE7, 1},
      {"YMM state off", 13, kOsx, kSse2, kAvx512, 0xE3, 1},
      {"XMM state off", 13, kOsx, kSse2, kAvx512, 0xE5, 1},
      {"AVX2 without AVX512F", 13, kOsx, kSse2, kAvx2, 0xE7, 2},
      {"AVX512F, opmask state off", 13, kOsx, kSse2, kAvx512, 0xC7, 2},
      {"AVX512F, Hi16_ZMM state off", 13, kOsx, kSse2, kAvx512, 0x67, 2},
      {"AVX512F, ZMM state off", 13, kOsx, kSse2, kAvx512, 0x07, 2},
      {"AVX512F, all state on", 13, kOsx, kSse2, kAvx512, 0xE7, 3},
      {"AVX512F, exactly 0xE6", 7, kOsx, kSse2, kAvx512, 0xE6, 3},
      {"AVX2, exactly 0x6", 7, kOsx, kSse2, kAvx2, 0x6, 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VectorLevelFrom(c.maxLeaf, c.ecx1, c.edx1, c.ebx7, c.xcr0), c.level) << c.what;
  }
}

// The compiler's own detection also checks the operating system's state bits.
TEST(CpuVectorLevelTest, AgreesWithCompilerDetection) {
  __builtin_cpu_init();
  // Asks from the highest level down, and requires AVX2 along with AVX512F for level 3, since the
  // levels build on one another.
  const int expected = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx2") ? 3
                       : __builtin_cpu_supports("avx2")                                    ? 2
                       : __builtin_cpu_supports("sse2")                                    ? 1
                                                                                           : 0;
  EXPECT_EQ(CpuVectorLevel(), expected);
  // A second call must give the same answer as the first.
  EXPECT_EQ(CpuVectorLevel(), CpuVectorLevel());
  RecordProperty("cpu_vector_level", CpuVectorLevel());
}

}  // namespace
}  // namespace zyvrel
