#pragma once
// The Security framework calls this project makes, from Apple's documented
// signatures (a compile check of the macOS sources; never shipped).
#include <CoreFoundation/CoreFoundation.h>

extern "C" {
typedef SInt32 OSStatus;
enum { errSecSuccess = 0 };
typedef struct __SecCertificate* SecCertificateRef;
typedef struct __SecPolicy* SecPolicyRef;
typedef struct __SecTrust* SecTrustRef;

SecCertificateRef SecCertificateCreateWithData(CFAllocatorRef a, CFDataRef data);
SecPolicyRef SecPolicyCreateSSL(Boolean server, CFStringRef hostname);
OSStatus SecTrustCreateWithCertificates(CFTypeRef certificates, CFTypeRef policies, SecTrustRef* trust);
bool SecTrustEvaluateWithError(SecTrustRef trust, CFErrorRef* error);
}
