#pragma once
// The closed vocabulary of diagnostic events.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ombrel {

enum class DiagStep {
  envCheck, cltCheck, baseDetect, baseDownload, baseVerify, baseInstall, mailboxAuth,
  mailboxDownload, mailboxVerify, mailboxExtract, mailboxInstall, skillsIntegrate, diagExport,
};

enum class DiagStatus { ok, error, fallback, skip, start };

enum class DiagSource { cdn, github, api, local };

enum class DiagErrorCode {
  none, cltMissing, archUnsupported, baseHttpError, baseSizeMismatch, baseSha256Mismatch,
  baseNetworkError, baseAllMirrorsFailed, baseDmgAttachFailed, baseDmgInvalid, baseCopyFailed,
  baseCodesignFailed, baseBundleMismatch, baseTargetConflict, mailboxAuthHttpError,
  mailboxAuthNetworkError, mailboxBadMeta, mailboxUntrustedUrl, mailboxDownloadHttpError,
  mailboxDownloadNetworkError, mailboxSigHttpError, mailboxSigVerifyFailed, mailboxReleaseCorrupt,
  mailboxExtractFailed, mailboxInstallFailed, skillsIntegrateFailed, overflow, timeout, ioError,
  unknown,
};

// Wire names (snake_case) and exact, case-sensitive construction from text.
std::string_view wireName(DiagStep v);
std::string_view wireName(DiagStatus v);
std::string_view wireName(DiagSource v);
std::string_view wireName(DiagErrorCode v);
std::optional<DiagStep> diagStepFromWire(std::string_view text);
std::optional<DiagStatus> diagStatusFromWire(std::string_view text);
std::optional<DiagSource> diagSourceFromWire(std::string_view text);
std::optional<DiagErrorCode> diagErrorCodeFromWire(std::string_view text);

// Every wire name of one enumeration, in declaration order.
template <typename E>
std::span<const std::string_view> allWireNames();
template <>
std::span<const std::string_view> allWireNames<DiagStep>();
template <>
std::span<const std::string_view> allWireNames<DiagStatus>();
template <>
std::span<const std::string_view> allWireNames<DiagSource>();
template <>
std::span<const std::string_view> allWireNames<DiagErrorCode>();

// The optional fields of one event, in the recorder's parameter order.
// Every member has a default initialiser so that designated initialisers
// naming only some fields compile cleanly under -Wextra.
struct DiagFields {
  std::optional<std::int64_t> httpStatus{};
  DiagErrorCode errorCode = DiagErrorCode::none;
  std::optional<std::int64_t> bytesDownloaded{};
  std::optional<std::int64_t> expectedBytes{};
  std::optional<std::int64_t> durationMs{};
  std::optional<bool> sha256Matched{};
};

// Result of a successful bundle export.
struct DiagExportResult {
  std::string url;  // where the archive was written: a file path, under the record's own field name
  std::string filename;
  std::int64_t sizeBytes;
  std::int64_t eventCount;
  bool usedFallback;
};

}  // namespace ombrel
