// The Mac's proxy settings, read where System Settings keeps them: the
// dynamic store for the manual proxy and its exceptions, CFNetwork for an
// automatic-configuration script. A window started from the Dock and a policy
// run as root have no proxy variables; this is where their proxy lives.
#include "core/mac_system.h"

#if defined(__APPLE__)
#include <CFNetwork/CFNetwork.h>
#include <CoreFoundation/CoreFoundation.h>
#include <SystemConfiguration/SystemConfiguration.h>

#include <mutex>

namespace ombrel::mac {
namespace {

// Owns one Core Foundation reference.
template <typename T>
struct Cf {
  T ref = nullptr;
  explicit Cf(T r = nullptr) : ref(r) {}
  ~Cf() {
    if (ref) CFRelease(ref);
  }
  Cf(const Cf&) = delete;
  Cf& operator=(const Cf&) = delete;
  explicit operator bool() const { return ref != nullptr; }
};

std::string toString(CFTypeRef value) {
  if (!value || CFGetTypeID(value) != CFStringGetTypeID()) return {};
  const auto str = static_cast<CFStringRef>(value);
  if (const char* fast = CFStringGetCStringPtr(str, kCFStringEncodingUTF8)) return fast;
  const CFIndex size = CFStringGetMaximumSizeForEncoding(CFStringGetLength(str), kCFStringEncodingUTF8) + 1;
  std::string out(static_cast<size_t>(size), '\0');
  if (!CFStringGetCString(str, out.data(), size, kCFStringEncodingUTF8)) return {};
  out.resize(std::char_traits<char>::length(out.c_str()));
  return out;
}

long toLong(CFTypeRef value) {
  long out = 0;
  if (value && CFGetTypeID(value) == CFNumberGetTypeID())
    (void)CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberLongType, &out);
  return out;
}

CFTypeRef get(CFDictionaryRef d, CFStringRef key) { return d ? CFDictionaryGetValue(d, key) : nullptr; }

struct PacState {
  bool done = false;
  std::optional<std::string> answer;
};

// One CFNetwork proxy entry in the script's own form.
std::string entryText(CFDictionaryRef entry) {
  const CFTypeRef type = get(entry, kCFProxyTypeKey);
  if (!type) return {};
  if (CFEqual(type, kCFProxyTypeNone)) return "DIRECT";
  const std::string host = toString(get(entry, kCFProxyHostNameKey));
  const long port = toLong(get(entry, kCFProxyPortNumberKey));
  if (host.empty()) return {};
  // An IPv6 address comes bare; the script's form, like a URL, brackets it.
  const bool bare6 = host.find(':') != std::string::npos && host.front() != '[';
  const std::string where =
      (bare6 ? "[" + host + "]" : host) + (port > 0 ? ":" + std::to_string(port) : std::string());
  // kCFProxyTypeHTTPS is a plain HTTP proxy used for https requests (CONNECT).
  if (CFEqual(type, kCFProxyTypeHTTP) || CFEqual(type, kCFProxyTypeHTTPS)) return "PROXY " + where;
  if (CFEqual(type, kCFProxyTypeSOCKS)) return "SOCKS5 " + where;
  return {};
}

void onPacResult(void* client, CFArrayRef proxies, CFErrorRef error) {
  auto* state = static_cast<PacState*>(client);
  state->done = true;
  CFRunLoopStop(CFRunLoopGetCurrent());
  if (error || !proxies) return;
  std::string text;
  for (CFIndex i = 0; i < CFArrayGetCount(proxies); ++i) {
    const auto entry = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(proxies, i));
    if (!entry || CFGetTypeID(entry) != CFDictionaryGetTypeID()) continue;
    const std::string one = entryText(entry);
    if (!one.empty()) text += (text.empty() ? "" : "; ") + one;
  }
  state->answer = text;
}

Cf<CFURLRef> makeUrl(const std::string& s) {
  return Cf<CFURLRef>(CFURLCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(s.data()),
                                           static_cast<CFIndex>(s.size()), kCFStringEncodingUTF8, nullptr));
}

}  // namespace

std::optional<SystemProxySettings> readSystemProxySettings() {
  Cf<CFDictionaryRef> d(SCDynamicStoreCopyProxies(nullptr));
  if (!d) return std::nullopt;
  SystemProxySettings s;
  s.httpsEnabled = toLong(get(d.ref, kSCPropNetProxiesHTTPSEnable)) != 0;
  s.httpsHost = toString(get(d.ref, kSCPropNetProxiesHTTPSProxy));
  s.httpsPort = static_cast<int>(toLong(get(d.ref, kSCPropNetProxiesHTTPSPort)));
  s.excludeSimpleHostnames = toLong(get(d.ref, kSCPropNetProxiesExcludeSimpleHostnames)) != 0;
  s.autoConfigEnabled = toLong(get(d.ref, kSCPropNetProxiesProxyAutoConfigEnable)) != 0;
  s.autoConfigUrl = toString(get(d.ref, kSCPropNetProxiesProxyAutoConfigURLString));
  const CFTypeRef list = get(d.ref, kSCPropNetProxiesExceptionsList);
  if (list && CFGetTypeID(list) == CFArrayGetTypeID()) {
    const auto array = static_cast<CFArrayRef>(list);
    for (CFIndex i = 0; i < CFArrayGetCount(array); ++i) {
      std::string e = toString(CFArrayGetValueAtIndex(array, i));
      if (!e.empty()) s.exceptions.push_back(std::move(e));
    }
  }
  return s;
}

std::optional<std::string> runProxyAutoConfig(const std::string& pacUrl, const std::string& url) {
  Cf<CFURLRef> script = makeUrl(pacUrl);
  Cf<CFURLRef> target = makeUrl(url);
  if (!script || !target) return std::nullopt;
  // One script run at a time in this process: overlapping runs on several
  // threads, each spinning its run loop in this same mode, are not safe in
  // CFNetwork (browsers on the Mac serialise them the same way).
  static std::mutex oneAtATime;
  const std::lock_guard<std::mutex> lock(oneAtATime);
  PacState state;
  CFStreamClientContext context = {0, &state, nullptr, nullptr, nullptr};
  Cf<CFRunLoopSourceRef> source(
      CFNetworkExecuteProxyAutoConfigurationURL(script.ref, target.ref, onPacResult, &context));
  if (!source) return std::nullopt;
  // A mode of its own: nothing else of this thread's run loop runs meanwhile.
  const CFStringRef mode = CFSTR("com.ombrel.proxy-auto-config");
  CFRunLoopAddSource(CFRunLoopGetCurrent(), source.ref, mode);
  const CFAbsoluteTime deadline = CFAbsoluteTimeGetCurrent() + 10;
  while (!state.done && CFAbsoluteTimeGetCurrent() < deadline)
    (void)CFRunLoopRunInMode(mode, deadline - CFAbsoluteTimeGetCurrent(), true);
  CFRunLoopRemoveSource(CFRunLoopGetCurrent(), source.ref, mode);
  if (!state.done) CFRunLoopSourceInvalidate(source.ref);
  return state.answer;
}

}  // namespace ombrel::mac
#endif
