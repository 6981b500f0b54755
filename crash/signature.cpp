// The executable's signature check: OpenSSL's verification of a detached signature under the
// built-in key, after the system's own code signature.
#include "crash/signature.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/report.h"
#include "support/startup.h"

namespace zyvrel {

namespace {

constexpr uint64_t kMaxExecutableBytes = uint64_t{1} << 30;
constexpr uint64_t kMaxSignatureBytes = 64 * 1024;

struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

// Public keys carry no passphrase; this keeps OpenSSL from ever prompting for one.
int NoPassphrase(char*, int, int, void*) {
  return 0;
}

}  // namespace

bool VerifySignature(const uint8_t* data, size_t n, const uint8_t* sig, size_t sigLen,
                     const char* publicKeyPem) {
  if (!publicKeyPem || !publicKeyPem[0] || !sig || sigLen == 0 || (!data && n)) return false;
  bool ok = false;
  {
    std::unique_ptr<BIO, BioFree> pem(BIO_new_mem_buf(publicKeyPem, -1));
    std::unique_ptr<EVP_PKEY, PkeyFree> key(
        pem ? PEM_read_bio_PUBKEY(pem.get(), nullptr, &NoPassphrase, nullptr) : nullptr);
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (key && ctx) {
      const bool signsData =
          EVP_PKEY_is_a(key.get(), "ED25519") || EVP_PKEY_is_a(key.get(), "ED448");
      const EVP_MD* md = signsData ? nullptr : EVP_sha256();
      static const uint8_t kNothing = 0;
      ok = EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key.get()) == 1 &&
           EVP_DigestVerify(ctx.get(), sig, sigLen, n ? data : &kNothing, n) == 1;
    }
  }
  // A failed check leaves its reasons queued; none of them concerns anyone later.
  ERR_clear_error();
  return ok;
}

bool VerifyFileSignature(const wchar_t* path, const wchar_t* sigPath, const char* publicKeyPem) {
  if (!publicKeyPem || !publicKeyPem[0]) return false;
  std::vector<uint8_t> sig;
  std::vector<uint8_t> data;
  if (!platform::ReadWholeFile(sigPath, kMaxSignatureBytes, &sig) || sig.empty()) return false;
  if (!platform::ReadWholeFile(path, kMaxExecutableBytes, &data)) return false;
  return VerifySignature(data.data(), data.size(), sig.data(), sig.size(), publicKeyPem);
}

bool ExecutableSignatureVerifies() {
  const wchar_t* exe = ModulePath();
  if (!exe || !exe[0]) return false;
  if (platform::CodeSignatureVerifies(exe)) return true;
  // The detached signature counts only under a key the build embeds; without one the system's
  // code signature alone decides.
  if (!kSigningPublicKeyPem[0]) return false;
  const std::wstring sigPath = std::wstring(exe) + L".sig";
  return VerifyFileSignature(exe, sigPath.c_str(), kSigningPublicKeyPem);
}

}  // namespace zyvrel
