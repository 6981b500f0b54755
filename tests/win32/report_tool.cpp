// Test-only helper for the crash report tests under Wine; never part of the product.
//   zyvrel_report_tool trust add|remove CERT.pem
// puts the PEM certificate into (or takes it out of) the current user's Root store, so that
// WinINet trusts the test server's certificate chain. Exit codes: 0 done, 2 usage, 1 failure
// (a line on standard error says which).
// clang-format off
#include <windows.h>  // before the headers that build on its types
// clang-format on
#include <shellapi.h>
#include <wincrypt.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

int Fail(const char* what) {
  fprintf(stderr, "zyvrel_report_tool: %s (error %lu)\n", what, GetLastError());
  return 1;
}

bool ReadFileBytes(const wchar_t* path, std::string* out) {
  FILE* f = _wfopen(path, L"rb");
  if (!f) return false;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
  fclose(f);
  return true;
}

int Trust(bool add, const wchar_t* pemPath) {
  std::string pem;
  if (!ReadFileBytes(pemPath, &pem)) return Fail("cannot read the certificate file");
  DWORD derLen = 0;
  if (!CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                            nullptr, &derLen, nullptr, nullptr)) {
    return Fail("no PEM certificate");
  }
  std::vector<BYTE> der(derLen);
  if (!CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                            der.data(), &derLen, nullptr, nullptr)) {
    return Fail("no PEM certificate");
  }
  HCERTSTORE store =
      CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
  if (!store) return Fail("cannot open the Root store");
  int rc = 0;
  if (add) {
    if (!CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), derLen,
                                          CERT_STORE_ADD_REPLACE_EXISTING, nullptr)) {
      rc = Fail("cannot add the certificate");
    }
  } else {
    PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), derLen);
    if (!cert) {
      rc = Fail("not a certificate");
    } else {
      // A certificate that is not there is taken out already.
      PCCERT_CONTEXT found = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0,
                                                        CERT_FIND_EXISTING, cert, nullptr);
      if (found && !CertDeleteCertificateFromStore(found)) rc = Fail("cannot remove it");
      CertFreeCertificateContext(cert);
    }
  }
  CertCloseStore(store, 0);
  return rc;
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!argv) return Fail("no command line");
  if (argc == 4 && wcscmp(argv[1], L"trust") == 0 &&
      (wcscmp(argv[2], L"add") == 0 || wcscmp(argv[2], L"remove") == 0)) {
    return Trust(wcscmp(argv[2], L"add") == 0, argv[3]);
  }
  fprintf(stderr, "usage: zyvrel_report_tool trust add|remove CERT.pem\n");
  return 2;
}
