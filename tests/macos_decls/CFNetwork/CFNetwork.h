#pragma once
// The CFNetwork calls this project makes, from Apple's documented signatures
// (a compile check of the macOS sources; never shipped).
#include <CoreFoundation/CoreFoundation.h>

extern "C" {
extern const CFStringRef kCFProxyTypeKey;
extern const CFStringRef kCFProxyHostNameKey;
extern const CFStringRef kCFProxyPortNumberKey;
extern const CFStringRef kCFProxyTypeNone;
extern const CFStringRef kCFProxyTypeHTTP;
extern const CFStringRef kCFProxyTypeHTTPS;
extern const CFStringRef kCFProxyTypeSOCKS;
typedef void (*CFProxyAutoConfigurationResultCallback)(void* client, CFArrayRef proxyList, CFErrorRef error);
CFRunLoopSourceRef CFNetworkExecuteProxyAutoConfigurationURL(CFURLRef proxyAutoConfigURL, CFURLRef targetURL,
                                                            CFProxyAutoConfigurationResultCallback cb,
                                                            CFStreamClientContext* clientContext);
}
