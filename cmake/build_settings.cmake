# Compiled-in build settings. The defaults are development values under the
# reserved .example domain: a release build must set every one of them.
set(OMBREL_API_BASE "https://dist.ombrel.example" CACHE STRING
    "HTTPS origin of the distribution service (no path, no trailing slash)")
set(OMBREL_MIRROR_RELEASE_PREFIX "https://source.ombrel.example/ombrel/vm-manager/releases/download/v" CACHE STRING
    "Release-download prefix of the base application's source mirror (ends in /releases/download/v)")
set(OMBREL_RELEASE_PUBKEY_ACTIVE "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIPbddFeu+p34Nj/CRn5f6zV6n7iUYacTygS4402hMenu" CACHE STRING
    "Active release-signing key (OpenSSH one-line Ed25519, no comment)")
set(OMBREL_RELEASE_PUBKEY_STANDBY "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAILSkUV1+S8fHhMjSQlVOrG/Ni4/Ltt1JFtLuOWjAIiao" CACHE STRING
    "Standby release-signing key (OpenSSH one-line Ed25519, no comment)")
set(OMBREL_BASE_APP_SHA256 "2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881" CACHE STRING
    "SHA-256 of the pinned base-application disk image (64 lower-case hex digits)")
set(OMBREL_BASE_APP_SIZE "1" CACHE STRING "Exact byte size of the pinned base-application disk image")
set(OMBREL_CA_FILE "" CACHE STRING "CA bundle the HTTPS layer trusts instead of the system's (empty: system default)")
set(OMBREL_CONNECT_TO "" CACHE STRING
    "Semicolon-separated HOST:PORT:CONNECT-HOST:CONNECT-PORT entries (empty: none); for demo builds")

option(OMBREL_RELEASE_BUILD "Refuse demo and test build settings (shipped builds)" OFF)

function(ombrel_require_match name value regex what)
  if(NOT "${value}" MATCHES "${regex}")
    message(FATAL_ERROR "${name}=\"${value}\" is not ${what}")
  endif()
endfunction()

ombrel_require_match(OMBREL_API_BASE "${OMBREL_API_BASE}"
  "^https://[a-z0-9]([a-z0-9.-]*[a-z0-9])?$" "an https origin with a lower-case host, no port, no path and no trailing slash")
ombrel_require_match(OMBREL_MIRROR_RELEASE_PREFIX "${OMBREL_MIRROR_RELEASE_PREFIX}"
  "^https://[^/?#@ ]+/[^?# ]*/releases/download/v$" "an https URL ending in /releases/download/v")
foreach(k OMBREL_RELEASE_PUBKEY_ACTIVE OMBREL_RELEASE_PUBKEY_STANDBY)
  ombrel_require_match(${k} "${${k}}" "^ssh-ed25519 [A-Za-z0-9+/]+=*$" "\"ssh-ed25519 \" followed by a base64 key blob")
  string(LENGTH "${${k}}" _len)
  if(NOT _len EQUAL 80)
    message(FATAL_ERROR "${k} must be \"ssh-ed25519 \" followed by exactly 68 base64 characters")
  endif()
endforeach()
if("${OMBREL_RELEASE_PUBKEY_ACTIVE}" STREQUAL "${OMBREL_RELEASE_PUBKEY_STANDBY}")
  message(FATAL_ERROR "The active and standby release keys must differ")
endif()
# The pinned image is one pair: its byte size (any size; it is streamed to
# disk) and its digest, checked together.
function(ombrel_check_base_image size sha256)
  if(NOT "${sha256}" MATCHES "^[0-9a-f]+$")
    message(FATAL_ERROR "OMBREL_BASE_APP_SHA256=\"${sha256}\" is not lower-case hex")
  endif()
  string(LENGTH "${sha256}" _len)
  if(NOT _len EQUAL 64)
    message(FATAL_ERROR "OMBREL_BASE_APP_SHA256 must be 64 lower-case hex digits")
  endif()
  if(NOT "${size}" MATCHES "^[1-9][0-9]*$")
    message(FATAL_ERROR "OMBREL_BASE_APP_SIZE=\"${size}\" is not a positive integer")
  endif()
  # It becomes a signed 64-bit constant.
  string(LENGTH "${size}" _digits)
  if(_digits GREATER 19 OR (_digits EQUAL 19 AND "${size}" STRGREATER "9223372036854775807"))
    message(FATAL_ERROR "OMBREL_BASE_APP_SIZE=${size} does not fit in a signed 64-bit byte count")
  endif()
  # The digest of no bytes at all can never match an image of positive size.
  if("${sha256}" STREQUAL "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855")
    message(FATAL_ERROR "OMBREL_BASE_APP_SHA256 is the digest of an empty file, "
      "but OMBREL_BASE_APP_SIZE=${size}: the pair cannot describe one image")
  endif()
endfunction()
ombrel_check_base_image("${OMBREL_BASE_APP_SIZE}" "${OMBREL_BASE_APP_SHA256}")
foreach(entry IN LISTS OMBREL_CONNECT_TO)
  ombrel_require_match(OMBREL_CONNECT_TO "${entry}" "^[A-Za-z0-9.-]*:[0-9]*:[][A-Za-z0-9.:-]*:[0-9]*$"
    "a list of HOST:PORT:CONNECT-HOST:CONNECT-PORT entries")
endforeach()
include(${CMAKE_CURRENT_LIST_DIR}/release_guard.cmake)

# Values reach C++ as string literals; none of the accepted forms contain a quote or backslash.
set(_connect_items "")
foreach(entry IN LISTS OMBREL_CONNECT_TO)
  string(APPEND _connect_items "\"${entry}\", ")
endforeach()
file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/generated/build_settings.cpp CONTENT [=[
// Generated at configure time from the OMBREL_* cache variables; do not edit.
#include "core/build_settings.h"

namespace ombrel::build_settings {
const char* const kApiBase = "@OMBREL_API_BASE@";
const char* const kMirrorReleasePrefix = "@OMBREL_MIRROR_RELEASE_PREFIX@";
const char* const kReleasePubkeyActive = "@OMBREL_RELEASE_PUBKEY_ACTIVE@";
const char* const kReleasePubkeyStandby = "@OMBREL_RELEASE_PUBKEY_STANDBY@";
const char* const kBaseAppSha256 = "@OMBREL_BASE_APP_SHA256@";
const long long kBaseAppSize = @OMBREL_BASE_APP_SIZE@LL;
const char* const kCaFile = "@OMBREL_CA_FILE@";
const std::vector<std::string> kConnectTo = {@_connect_items@};
}
]=] @ONLY)
