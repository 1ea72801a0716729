// The server's chain judged by what the Mac trusts: system roots, the
// Keychain, and roots an MDM profile installed (enterprise TLS inspection
// lives there). The bundled OpenSSL has no certificate file on a user's Mac,
// so its own verification is replaced by the Security framework's for the
// connection's host, as the platform's own clients judge it.
#include "core/mac_system.h"

#if defined(__APPLE__)
#include <CoreFoundation/CoreFoundation.h>
#include <Security/Security.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

namespace ombrel::mac {
namespace {

bool appendCertificate(CFMutableArrayRef certs, X509* cert) {
  unsigned char* der = nullptr;
  const int len = i2d_X509(cert, &der);
  if (len <= 0 || !der) return false;
  CFDataRef data = CFDataCreate(kCFAllocatorDefault, der, len);
  OPENSSL_free(der);
  if (!data) return false;
  SecCertificateRef sec = SecCertificateCreateWithData(kCFAllocatorDefault, data);
  CFRelease(data);
  if (!sec) return false;
  CFArrayAppendValue(certs, sec);
  CFRelease(sec);
  return true;
}

// OpenSSL's whole-chain verification, replaced: the leaf first, then the
// intermediates the server sent; the Security framework builds the path to a
// root the Mac trusts and checks the name for the SSL policy.
int verifyWithSecurityFramework(X509_STORE_CTX* ctx, void* arg) {
  const auto* host = static_cast<const std::string*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(ctx);
  CFMutableArrayRef certs = CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks);
  bool ok = certs && leaf && host && appendCertificate(certs, leaf);
  if (ok) {
    if (STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(ctx)) {
      for (int i = 0; i < sk_X509_num(sent); ++i) {
        X509* c = sk_X509_value(sent, i);
        if (c && X509_cmp(c, leaf) != 0) (void)appendCertificate(certs, c);
      }
    }
  }
  CFStringRef name = ok ? CFStringCreateWithCString(kCFAllocatorDefault, host->c_str(), kCFStringEncodingUTF8) : nullptr;
  SecPolicyRef policy = name ? SecPolicyCreateSSL(true, name) : nullptr;
  SecTrustRef trust = nullptr;
  ok = policy && SecTrustCreateWithCertificates(certs, policy, &trust) == errSecSuccess && trust;
  if (ok) {
    CFErrorRef error = nullptr;
    ok = SecTrustEvaluateWithError(trust, &error);
    if (error) CFRelease(error);
  }
  if (trust) CFRelease(trust);
  if (policy) CFRelease(policy);
  if (name) CFRelease(name);
  if (certs) CFRelease(certs);
  // libcurl reads the result back through SSL_get_verify_result.
  X509_STORE_CTX_set_error(ctx, ok ? X509_V_OK : X509_V_ERR_CERT_UNTRUSTED);
  return ok ? 1 : 0;
}

}  // namespace

void useSystemTrust(void* sslCtx, const std::string* host) {
  SSL_CTX_set_cert_verify_callback(static_cast<SSL_CTX*>(sslCtx), verifyWithSecurityFramework,
                                   const_cast<std::string*>(host));
}

}  // namespace ombrel::mac
#endif
