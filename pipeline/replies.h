#pragma once
// Pure readers of the replies the pipeline gets from the distribution service,
// the extraction script, the installed release and the install core. No I/O;
// each takes the raw bytes it was handed.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/records.h"

namespace ombrel {

using StatusLists = std::pair<std::vector<SkillHostItem>, std::vector<ChecklistItem>>;

// The two lists of an install core "status" object. A list is used only when
// it is an array of objects throughout; elements lacking their required
// strings are skipped, the rest keep reply order.
StatusLists statusListsFromJson(const nlohmann::json& reply);
// Whole "status" standard output; nothing when it is not a JSON object.
std::optional<StatusLists> parseStatusReply(std::string_view text);

// What an install reply contributes to the outcome, defaults applied.
struct InstallReplyFields {
  std::string version;
  std::string status;
  std::string cliPath;
  std::vector<std::string> warnings;
  bool operator==(const InstallReplyFields&) const = default;
};
// Nothing unless the text is a JSON object whose "ok" is the Boolean true.
std::optional<InstallReplyFields> parseInstallReply(std::string_view text);

// The two package URLs of a status-200 metadata reply.
struct MetadataUrls {
  std::string downloadUrl;
  std::string signatureUrl;
  bool operator==(const MetadataUrls&) const = default;
};
// Throws the JSON reader's own error (a nlohmann::json::exception: parse_error, or
// out_of_range for a number beyond every range such as 1e999) when the body is
// not usable JSON at all.
// Nothing when it is not a non-empty object with both URLs as strings.
std::optional<MetadataUrls> parseMetadataReply(std::string_view body);
// The service's own "error" text of a refused metadata request, when the body
// is a JSON object carrying it as a string (an empty string counts).
std::optional<std::string> metadataErrorText(std::string_view body);

// "root_dir" of the extraction script's success line.
std::optional<std::string> parseExtractReply(std::string_view text);

// The installed release's version from its release.json: a string of three
// runs of decimal digits joined by dots, nothing else.
std::optional<std::string> installedVersionFromReleaseJson(std::string_view text);

// An install core's own reason from its JSON reply's "error", as one line:
// control characters removed; nothing when the reply carries none.
std::optional<std::string> coreReplyError(std::string_view reply);
// Why an install core failed, in its own words: its reply's "error", else the
// last non-empty line of its standard error; empty when neither says.
std::string coreFailureCause(std::string_view out, std::string_view err);
// The last line of `text` with visible characters, trailing blanks removed;
// empty when there is none or the text is not UTF-8.
std::string lastNonEmptyLine(std::string_view text);
// Whether `text` is one JSON value.
bool isJson(std::string_view text);
// The core's answer and its standard error as they came (valid UTF-8 only), for the log.
std::string coreRawOutput(std::string_view out, std::string_view err);

// The "checklist" of an integrate reply, when the reply is a JSON object that has one.
std::optional<std::vector<ChecklistItem>> parseReplyChecklist(std::string_view text);

// The metadata request body: product, installer version and platform only.
std::string metadataRequestBody(const std::string& installerVersion, const std::string& platform);

}  // namespace ombrel
