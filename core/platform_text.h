#pragma once
// The sentences the platform would give, in the user's language (Simplified
// Chinese), for failures whose raw text comes from libcurl, errno or the
// signature tool. The raw text stays the caller's detail for the
// log; these are what a person reads.
#include <string>
#include <string_view>

namespace ombrel {

// A transfer's failure from its libcurl description (curl_easy_strerror's
// text, possibly followed by more): connection refused, host not found,
// time-out, TLS failure, connection lost; anything else a general sentence.
std::string networkFailureText(std::string_view curlDescription);

// An errno value as the system describes it ("设备上没有空间", "权限不够").
std::string errnoText(int err);

// The reason a signature was refused, from the signature tool's standard
// error (which stays the caller's detail): a signature over other bytes, one
// by no trusted key (the tool says nothing), or another refusal.
std::string signatureToolReason(std::string_view toolStderr);

// A cause written by a Python program ("[Errno 28] No space left on device:
// '/x'", "OSError: [Errno 13] ..."): the system's sentence for that errno;
// otherwise the text itself.
std::string pythonCauseText(std::string_view cause);

}  // namespace ombrel
