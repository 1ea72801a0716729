#pragma once
// The one place an error becomes the text a user sees (window, front end,
// self-test), and the code a program decides on.
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "core/error_codes.h"
#include "core/install_stages.h"

namespace ombrel {

// The line an install says while it waits for another install of this user
// to end; "{}" takes the bound in seconds. Its refusal when the wait runs out
// is the error table's install_busy row.
inline constexpr std::string_view kInstallWaitNotice = "另一个安装正在进行，正在等待其结束（最长 {} 秒）...";

// An InstallerError's sentence whole (what() would stop at a NUL inside it),
// otherwise the exception's own text.
std::string userFacingMessage(const std::exception& e);

// The same for whatever was thrown; "发生未知错误" for what is not a
// std::exception.
std::string userFacingMessage(std::exception_ptr error);

// The stable snake_case name of a code: a vocabulary code's wire name
// ("mailbox_auth_http_error"), a product code's own ("disk_full").
std::string_view errorCodeName(ErrorCode code);

// The code of whatever was thrown: an InstallerError's own (a cancellation is
// `cancelled`), `unknown` for anything else.
ErrorCode failureCode(std::exception_ptr error);
// errorCodeName(failureCode(error)).
std::string_view failureCodeName(std::exception_ptr error);
// The diagnostic step an InstallerError failed in, when the stage said.
std::optional<DiagStep> failureStep(std::exception_ptr error);

// What a log view or a terminal shows of a line: C0 control characters other
// than line feed and tab (escape sequences, NUL, carriage returns from a server
// or a tool) become U+FFFD; the messages themselves keep their bytes.
std::string displayText(std::string_view text);

}  // namespace ombrel
