#pragma once
// Why an operation failed, as data: the closed diagnostic vocabulary's error
// codes, and the product's own codes for failures the vocabulary has no word
// for. Front ends, the fleet and tests decide on these, never on text.
#include <compare>
#include <cstdint>
#include <variant>

namespace ombrel {

// The vocabulary's error codes, in wire order (the wire names live with the
// vocabulary). Declared here so that the core's error can carry them.
enum class DiagErrorCode {
  none, cltMissing, archUnsupported, baseHttpError, baseSizeMismatch, baseSha256Mismatch,
  baseNetworkError, baseAllMirrorsFailed, baseDmgAttachFailed, baseDmgInvalid, baseCopyFailed,
  baseCodesignFailed, baseBundleMismatch, baseTargetConflict, mailboxAuthHttpError,
  mailboxAuthNetworkError, mailboxBadMeta, mailboxUntrustedUrl, mailboxDownloadHttpError,
  mailboxDownloadNetworkError, mailboxSigHttpError, mailboxSigVerifyFailed, mailboxReleaseCorrupt,
  mailboxExtractFailed, mailboxInstallFailed, skillsIntegrateFailed, overflow, timeout, ioError,
  unknown,
};

// Failures outside the vocabulary. Each has a row in the error table
// (core/error_table.cpp); the last member closes the list.
enum class ProductError : std::uint8_t {
  networkFailed,          // a transfer failed (connection, TLS, DNS, time-out)
  responseTooLarge,       // a body over its cap
  invalidHttpResponse,    // the transfer ended without an HTTP answer
  serviceRefused,         // the distribution service refused with its own text
  metadataNotJson,        // the metadata body is not JSON at all
  fileOpenRefused,        // a file that must not be followed or read
  fileStatFailed,
  fileNotRegular,
  fileNotOwned,
  fileSizeOutOfRange,
  fileReadFailed,
  fileTooLarge,
  fileWriteFailed,        // a file the install writes could not be written
  diskFull,               // no space left where a file had to go
  permissionDenied,       // the system refused access to a file or folder
  installLockUnverified,  // the private cache folder for the lock is not ours
  installLockFailed,
  installBusy,            // another install of this user still runs
  dmgNoMountPoint,        // the image attached without a mount point
  baseMirrorsFailed,      // no mirror gave the image, for causes other than its digest alone
  cancelled,
  exportCreateFailed,           // the diagnostics archive: its file cannot be created
  exportWriteFailed,
  exportWriteCut,
  exportTooLarge,
  exportPackFailed,
  exportSizeUnexpected,
  exportCacheDirUnverified,
  exportFallbackDirUnverified,
  exportReplaceFailed,
  noUsableRelease,        // --skills-only: nothing installed, or its core does not answer
  curlTlsBackendMismatch,       // the loaded libcurl is built on another TLS library than the hooks expect
  curlTooOld,                   // the loaded libcurl predates options the fetch relies on
  transferOptionRefused,        // libcurl refused an option that guards the request
  proxyAuthRequired,            // the proxy answered the tunnel request with 407
  proxyForbidden,               // ... with 403
  proxyBadGateway,              // ... with 502 (it could not reach the server)
  proxyRefused,                 // ... with another status
  proxyUnreachable,             // the proxy itself could not be reached
  proxySettingInvalid,          // a proxy setting that does not name a usable proxy
  coreLockBusy,           // the release's install core found its own lock held by another install
  exportZipFailed,              // the in-process ZIP library refused; its reason is the detail
  digestFailed,                 // the SHA-256 library refused; its reason is the detail
  count_,
};

// One code: a vocabulary code or a product code.
class ErrorCode {
 public:
  constexpr ErrorCode(DiagErrorCode c) : v_(c) {}  // NOLINT: codes convert implicitly
  constexpr ErrorCode(ProductError c) : v_(c) {}   // NOLINT
  constexpr const DiagErrorCode* diag() const { return std::get_if<DiagErrorCode>(&v_); }
  constexpr const ProductError* product() const { return std::get_if<ProductError>(&v_); }
  constexpr bool operator==(const ErrorCode&) const = default;
  constexpr auto operator<=>(const ErrorCode&) const = default;

 private:
  std::variant<DiagErrorCode, ProductError> v_;
};

}  // namespace ombrel
