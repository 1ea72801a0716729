#pragma once
// Recording a stage's error event and raising its error, as one call.
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "core/installer_error.h"
#include "core/process_runner.h"
#include "diagnostics/installer_diagnostics.h"

namespace ombrel {

// Records `step`/error/`source` with `fields` (its errorCode is the event's
// code), then throws `error` marked with `step`.
[[noreturn]] void recordAndThrow(InstallerDiagnostics& diagnostics, DiagStep step, DiagSource source,
                                 const DiagFields& fields, InstallerError error);

// Records `step`/error/`source` with `fields` and `code` as the event's code,
// then throws the error of that same code with `params` and `detail`.
[[noreturn]] void recordAndThrow(InstallerDiagnostics& diagnostics, DiagStep step, DiagSource source,
                                 DiagErrorCode code, std::vector<std::string> params = {}, std::string detail = {},
                                 DiagFields fields = {});

// runProcess for a stage: a time-out records `step`'s error event (code
// `timeout`) and leaves as the runner's error, marked with `step`.
ProcessResult runStep(InstallerDiagnostics& diagnostics, DiagStep step, DiagSource source,
                      const std::string& executable, const std::vector<std::string>& args,
                      const RunOptions& options);

// The same for the error being handled: call it inside a catch block. The
// caught error passes unchanged (an InstallerError also learns `step`).
[[noreturn]] void recordAndRethrow(InstallerDiagnostics& diagnostics, DiagStep step, DiagSource source,
                                   const DiagFields& fields);

}  // namespace ombrel

namespace ombrel {

// A file-system failure at `path` as the installer's error: a full disk names
// `folder`, the place a person can free ("磁盘空间不足：<folder>"); a refusal
// says so in the user's words; the platform's text stays as the detail. No
// event: the callers' paths record none.
[[noreturn]] void throwFileSystemError(const std::system_error& error, const std::string& path,
                                       const std::string& folder, std::optional<DiagStep> step);

}  // namespace ombrel
