// A stand-in libcurl for the tests: every function forwards to the real
// library, except that curl_easy_setopt refuses one named option and
// curl_version_info can report another TLS backend or an older version. Loaded
// through the same table as the real one. Set by the environment of the test
// child: OMBREL_STANDIN_REFUSE (an option number), OMBREL_STANDIN_SSL (the
// backend's words), OMBREL_STANDIN_VERSION (a version number, e.g. 0x074f00).
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {

void* real() {
#if defined(__APPLE__)
  // The libcurl build-tree runs load on a Mac (the bootstrap's, on the programs' OpenSSL).
  static void* lib = ::dlopen(OMBREL_REAL_LIBCURL, RTLD_NOW | RTLD_LOCAL);
#else
  static void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
#endif
  return lib;
}

template <typename Fn>
Fn next(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(real(), name));
}

}  // namespace

#define FORWARD(ret, name, params, args)                     \
  extern "C" ret name params {                               \
    static auto fn = next<ret(*) params>(#name);             \
    return fn args;                                          \
  }

FORWARD(CURLcode, curl_global_init, (long flags), (flags))
FORWARD(CURL*, curl_easy_init, (), ())
FORWARD(void, curl_easy_cleanup, (CURL * c), (c))
FORWARD(const char*, curl_easy_strerror, (CURLcode rc), (rc))
FORWARD(void, curl_free, (void* p), (p))
FORWARD(curl_slist*, curl_slist_append, (curl_slist * l, const char* s), (l, s))
FORWARD(void, curl_slist_free_all, (curl_slist * l), (l))
FORWARD(CURLM*, curl_multi_init, (), ())
FORWARD(CURLMcode, curl_multi_add_handle, (CURLM * m, CURL* c), (m, c))
FORWARD(CURLMcode, curl_multi_remove_handle, (CURLM * m, CURL* c), (m, c))
FORWARD(CURLMcode, curl_multi_perform, (CURLM * m, int* r), (m, r))
FORWARD(CURLMcode, curl_multi_poll, (CURLM * m, curl_waitfd* f, unsigned int n, int t, int* r), (m, f, n, t, r))
FORWARD(CURLMsg*, curl_multi_info_read, (CURLM * m, int* q), (m, q))
FORWARD(CURLMcode, curl_multi_cleanup, (CURLM * m), (m))
FORWARD(CURLU*, curl_url, (), ())
FORWARD(void, curl_url_cleanup, (CURLU * u), (u))
FORWARD(CURLUcode, curl_url_set, (CURLU * u, CURLUPart p, const char* s, unsigned int f), (u, p, s, f))
FORWARD(CURLUcode, curl_url_get, (CURLU* u, CURLUPart p, char** s, unsigned int f), (u, p, s, f))

// The signature libcurl declares: an enumeration before the ellipsis, which
// clang warns of (libcurl's own definition has the same shape).
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wvarargs"
#endif

// Read as libcurl reads it: the option's number says the argument's type.
extern "C" CURLcode curl_easy_setopt(CURL* c, CURLoption option, ...) {
  static auto fn = next<CURLcode (*)(CURL*, CURLoption, ...)>("curl_easy_setopt");
  if (const char* refuse = std::getenv("OMBREL_STANDIN_REFUSE"); refuse && std::atol(refuse) == option)
    return CURLE_UNKNOWN_OPTION;
  va_list ap;
  va_start(ap, option);
  CURLcode rc;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    rc = fn(c, option, va_arg(ap, long));
  } else if (option < CURLOPTTYPE_OFF_T) {
    rc = fn(c, option, va_arg(ap, void*));
  } else {
    rc = fn(c, option, va_arg(ap, curl_off_t));
  }
  va_end(ap);
  return rc;
}

extern "C" CURLcode curl_easy_getinfo(CURL* c, CURLINFO info, ...) {
  static auto fn = next<CURLcode (*)(CURL*, CURLINFO, ...)>("curl_easy_getinfo");
  va_list ap;
  va_start(ap, info);
  void* out = va_arg(ap, void*);
  va_end(ap);
  return fn(c, info, out);
}

extern "C" curl_version_info_data* curl_version_info(CURLversion v) {
  static auto fn = next<curl_version_info_data* (*)(CURLversion)>("curl_version_info");
  static curl_version_info_data copy;
  static char versionText[32];
  curl_version_info_data* info = fn(v);
  if (!info) return info;
  copy = *info;
  if (const char* ssl = std::getenv("OMBREL_STANDIN_SSL")) copy.ssl_version = ssl;
  if (const char* num = std::getenv("OMBREL_STANDIN_VERSION")) {
    copy.version_num = static_cast<unsigned>(std::strtoul(num, nullptr, 0));
    std::snprintf(versionText, sizeof versionText, "%u.%u.%u", copy.version_num >> 16, (copy.version_num >> 8) & 0xff,
                  copy.version_num & 0xff);
    copy.version = versionText;
  }
  return &copy;
}
