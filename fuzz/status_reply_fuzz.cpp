// The readers of the install core's and the service's replies on arbitrary
// standard output: status, install, extraction, release.json and metadata.
// None may fail except parseMetadataReply on text the JSON reader refuses
// (a syntax error, or a number too large for it).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "pipeline/replies.h"
#include "fuzz_check.h"

namespace {

bool isDottedTriple(const std::string& v) {
  int fields = 0;
  size_t digits = 0;
  for (char c : v) {
    if (c >= '0' && c <= '9') {
      ++digits;
    } else if (c == '.' && digits > 0 && fields < 2) {
      ++fields;
      digits = 0;
    } else {
      return false;
    }
  }
  return fields == 2 && digits > 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto lists = ombrel::parseStatusReply(text);
  const auto whole = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (lists) {
    FUZZ_CHECK(!whole.is_discarded() && whole.is_object(), "lists only from a JSON object");
    const auto again = ombrel::statusListsFromJson(whole);
    FUZZ_CHECK(again == *lists, "the text and its JSON value give the same lists");
  }
  (void)ombrel::parseInstallReply(text);
  (void)ombrel::parseExtractReply(text);
  (void)ombrel::metadataErrorText(text);
  if (const auto v = ombrel::installedVersionFromReleaseJson(text)) {
    FUZZ_CHECK(isDottedTriple(*v), "installed version is a dotted triple");
  }
  try {
    (void)ombrel::parseMetadataReply(text);
  } catch (const nlohmann::json::exception&) {
    FUZZ_CHECK(!nlohmann::json::accept(text.begin(), text.end()), "the reader's error only for non-JSON");
  }
  return 0;
}
