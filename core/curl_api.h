#pragma once
// libcurl, loaded when the first request needs it instead of at program
// start: a program that never fetches (the window until its user starts an
// install) does not map the library and the two dozen it pulls in.
//
// One TLS library per process, and the one the fetch's hooks were written
// for: the libcurl loaded must be built on OpenSSL, the same OpenSSL this
// program links (the SSL-context hook touches OpenSSL objects), and new
// enough for every option the fetch sets. On Linux that is the system's
// libcurl4 (OpenSSL flavour). On macOS it is a libcurl built on the OpenSSL
// the bundle carries, loaded from the bundle (@executable_path/../Frameworks)
// and never from /usr/lib: Apple's libcurl is built on LibreSSL (or
// SecureTransport), whose contexts the hook would corrupt, and its version
// follows the macOS release. The bundled OpenSSL has no certificate file on
// a user's Mac, so the verify callback judges the chain through the Security
// framework (core/mac_trust.cpp). Anything else refuses before any request.
#ifndef CURL_DISABLE_TYPECHECK
#define CURL_DISABLE_TYPECHECK  // calls go through the table below, not the macros
#endif
#include <curl/curl.h>

#include <string>

namespace ombrel {

// The libcurl functions the installer uses, resolved from the library.
struct CurlApi {
  CURLcode (*global_init)(long flags);
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL*);
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  const char* (*easy_strerror)(CURLcode);
  void (*free)(void*);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
  CURLM* (*multi_init)();
  CURLMcode (*multi_add_handle)(CURLM*, CURL*);
  CURLMcode (*multi_remove_handle)(CURLM*, CURL*);
  CURLMcode (*multi_perform)(CURLM*, int*);
  CURLMcode (*multi_poll)(CURLM*, curl_waitfd*, unsigned int, int, int*);
  CURLMsg* (*multi_info_read)(CURLM*, int*);
  CURLMcode (*multi_cleanup)(CURLM*);
  CURLU* (*url)();
  void (*url_cleanup)(CURLU*);
  CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int);
  CURLUcode (*url_get)(const CURLU*, CURLUPart, char**, unsigned int);
  curl_version_info_data* (*version_info)(CURLversion);
};

// The lowest libcurl whose options the fetch uses (CURLOPT_PROTOCOLS_STR).
inline constexpr unsigned kMinCurlVersion = 0x075500;  // 7.85.0
inline constexpr const char* kMinCurlVersionText = "7.85.0";

// The table, loaded and checked once (thread-safe) on first use. Throws
// InstallerError: networkFailed when the library or one of its functions is
// missing, curlTlsBackendMismatch / curlTooOld when it is not the one the
// fetch was written for.
const CurlApi& curlApi();

// The TLS backend and version `info` describes are the ones this program
// needs; otherwise the error's code and parameters. Used by curlApi().
struct CurlLibraryVerdict {
  bool ok = true;
  bool tooOld = false;
  std::string found;  // the library's words: "7.88.1" or "OpenSSL/3.0.19"
};
CurlLibraryVerdict judgeCurlLibrary(const curl_version_info_data& info);

// Tests: load the table from `path` instead (a stand-in in front of the real
// library). Only before the first curlApi() of the process.
void useCurlLibraryForTesting(const std::string& path);

}  // namespace ombrel
