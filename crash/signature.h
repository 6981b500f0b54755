// The check of the executable's signature that lets the crash report ask its question: a detached
// signature beside the executable under the public key built into the program, or the system's
// own code signature (Authenticode on Windows).
#pragma once

#include <cstddef>
#include <cstdint>

namespace zyvrel {

// The PEM public key that the executable's detached signature is checked against, fixed when the
// program is built (ZYVREL_SIGNING_PUBKEY); empty when the build has none, and then no signature
// ever verifies.
extern const char kSigningPublicKeyPem[];
// True when sig is a valid signature of the n bytes at data under the PEM public key: Ed25519 and
// Ed448 sign the data itself, other keys (EC, RSA) its SHA-256 digest.
bool VerifySignature(const uint8_t* data, size_t n, const uint8_t* sig, size_t sigLen,
                     const char* publicKeyPem);
// VerifySignature of the whole file at path with the signature file at sigPath. Neither is read
// through a link.
bool VerifyFileSignature(const wchar_t* path, const wchar_t* sigPath, const char* publicKeyPem);
// True when the executable (ModulePath) carries a code signature the system verifies (Windows:
// Authenticode), or, when the build embeds a key, when its detached signature beside it,
// ModulePath() + ".sig", verifies under kSigningPublicKeyPem.
bool ExecutableSignatureVerifies();

}  // namespace zyvrel
