// The executable's signature check: detached signatures of a file under Ed25519 and EC keys,
// tampering, missing or damaged signatures, wrong keys, links, and the test binary itself.
#include "crash/signature.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "support/text.h"
#include "temp_dir.h"

namespace zyvrel {
namespace {

using testing::TempDir;
using testing::WriteAll;

// ---- the signature check

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Any kind other than "ED25519" gives a P-256 key. If generation fails the pointer is null, which
// SetUp checks.
Pkey MakeKey(const char* kind) {
  if (strcmp(kind, "ED25519") == 0) return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
}

std::string PublicPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, key);
  char* data = nullptr;
  // data points into the BIO's own memory and has no terminator, so the string is copied by length
  // before BIO_free releases it.
  const long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  return pem;
}

// The signature a release would carry: Ed25519 over the bytes, EC over their SHA-256 digest.
std::string Sign(EVP_PKEY* key, const std::string& data) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 does its own hashing, and OpenSSL wants a null digest for it. It also works only in
  // one shot, hence EVP_DigestSign instead of update and final calls.
  const EVP_MD* md = EVP_PKEY_is_a(key, "ED25519") ? nullptr : EVP_sha256();
  size_t n = 0;
  std::string sig;
  // The first EVP_DigestSign, with no output buffer, reports the largest size a signature may
  // need; the second one signs.
  if (EVP_DigestSignInit(ctx, nullptr, md, nullptr, key) == 1 &&
      EVP_DigestSign(ctx, nullptr, &n, reinterpret_cast<const uint8_t*>(data.data()),
                     data.size()) == 1) {
    sig.resize(n);
    if (EVP_DigestSign(ctx, reinterpret_cast<uint8_t*>(sig.data()), &n,
                       reinterpret_cast<const uint8_t*>(data.data()), data.size()) == 1) {
      // An EC signature is DER encoded and its length varies, for P-256 up to 72 bytes, so it may
      // be shorter than the size first reported. An empty result means signing failed.
      sig.resize(n);
    } else {
      sig.clear();
    }
  }
  EVP_MD_CTX_free(ctx);
  return sig;
}

class SignatureTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    key_ = MakeKey(GetParam());
    // Same kind as key_, so that the wrong-key test fails on the key and not on the algorithm.
    other_ = MakeKey(GetParam());
    ASSERT_TRUE(key_ && other_);
    pem_ = PublicPem(key_.get());
    exe_ = tmp_.path() + "/zyvrel";
    sig_ = exe_ + ".sig";
    data_.resize(300000);
    // A fixed pattern of low bytes: 7, then 138, then 269 - 256 = 13.
    for (size_t i = 0; i < data_.size(); ++i) data_[i] = static_cast<char>(i * 131 + 7);
    WriteAll(exe_, data_);
    signature_ = Sign(key_.get(), data_);
    ASSERT_FALSE(signature_.empty());
    WriteAll(sig_, signature_);
  }
  bool Verifies(const std::string& pem) const {
    // Both converted paths are in use at once, so the second U8toWTmp must not overwrite the
    // result of the first.
    return VerifyFileSignature(U8toWTmp(exe_.c_str()), U8toWTmp(sig_.c_str()), pem.c_str());
  }

  TempDir tmp_{"sigtest"};
  Pkey key_;
  Pkey other_;
  std::string pem_;
  std::string exe_;
  std::string sig_;
  std::string data_;
  std::string signature_;
};

TEST_P(SignatureTest, GoodSignatureVerifies) {
  EXPECT_TRUE(Verifies(pem_));
}

TEST_P(SignatureTest, TamperedFileFails) {
  std::string changed = data_;
  // One flipped bit with the length unchanged; the append below covers the signed bytes followed
  // by one more.
  changed[changed.size() / 2] ^= 1;
  WriteAll(exe_, changed);
  EXPECT_FALSE(Verifies(pem_));
  WriteAll(exe_, data_ + "x");
  EXPECT_FALSE(Verifies(pem_));
}

TEST_P(SignatureTest, DamagedOrMissingSignatureFails) {
  std::string flipped = signature_;
  // For EC the last byte lies inside the number s, so the DER framing stays intact. For Ed25519 it
  // is the top byte of S, and the flip lifts S above the group order.
  flipped[flipped.size() - 1] ^= 0x40;
  WriteAll(sig_, flipped);
  EXPECT_FALSE(Verifies(pem_));
  WriteAll(sig_, signature_.substr(0, signature_.size() / 2));
  EXPECT_FALSE(Verifies(pem_));
  // An existing but empty signature file, as distinct from the missing one after the unlink.
  WriteAll(sig_, "");
  EXPECT_FALSE(Verifies(pem_));
  ASSERT_EQ(unlink(sig_.c_str()), 0);
  EXPECT_FALSE(Verifies(pem_));
}

TEST_P(SignatureTest, WrongOrNoKeyFails) {
  EXPECT_FALSE(Verifies(PublicPem(other_.get())));
  EXPECT_FALSE(Verifies(""));
  EXPECT_FALSE(Verifies("-----BEGIN PUBLIC KEY-----\nnot a key\n-----END PUBLIC KEY-----\n"));
}

TEST_P(SignatureTest, LinkedFilesAreNotFollowed) {
  const std::string realSig = tmp_.path() + "/real.sig";
  ASSERT_EQ(rename(sig_.c_str(), realSig.c_str()), 0);
  // The link leads to the very bytes that verified before, so the link alone can cause the
  // refusal.
  ASSERT_EQ(symlink(realSig.c_str(), sig_.c_str()), 0);
  EXPECT_FALSE(Verifies(pem_));
  ASSERT_EQ(unlink(sig_.c_str()), 0);
  // The plain signature file goes back first, so that in the second half the executable is the
  // only link.
  ASSERT_EQ(rename(realSig.c_str(), sig_.c_str()), 0);
  const std::string realExe = tmp_.path() + "/real";
  ASSERT_EQ(rename(exe_.c_str(), realExe.c_str()), 0);
  ASSERT_EQ(symlink(realExe.c_str(), exe_.c_str()), 0);
  EXPECT_FALSE(Verifies(pem_));
}

TEST_P(SignatureTest, BuffersDirectly) {
  const auto* data = reinterpret_cast<const uint8_t*>(data_.data());
  const auto* sig = reinterpret_cast<const uint8_t*>(signature_.data());
  EXPECT_TRUE(VerifySignature(data, data_.size(), sig, signature_.size(), pem_.c_str()));
  EXPECT_FALSE(VerifySignature(data, data_.size() - 1, sig, signature_.size(), pem_.c_str()));
  EXPECT_FALSE(VerifySignature(data, data_.size(), sig, 0, pem_.c_str()));
  EXPECT_FALSE(VerifySignature(data, data_.size(), sig, signature_.size(), nullptr));
}

// These strings also become the test names, where gtest allows only letters, digits and
// underscores, hence "P256" without a hyphen.
INSTANTIATE_TEST_SUITE_P(Keys, SignatureTest, ::testing::Values("ED25519", "P256"),
                         [](const auto& info) { return std::string(info.param); });

TEST(ExecutableSignature, TestBinaryIsUnsigned) {
  // No .sig lies beside the test binary: whatever key the build holds, nothing verifies.
  EXPECT_FALSE(ExecutableSignatureVerifies());
}

}  // namespace
}  // namespace zyvrel
