# A release build refuses every value that only a demo, a test or a
# development checkout may carry: the defaults under .example, the stand-in
# CA, connect-to mappings, a token image size, reserved and local hosts, IP
# addresses. Included by build_settings.cmake on every configure; it acts when
# OMBREL_RELEASE_BUILD is ON, and the release preset (which sets
# OMBREL_RELEASE_PRESET in the configure's environment, out of reach of -D)
# cannot turn it off.

function(ombrel_release_refuse name why)
  message(FATAL_ERROR "release build refused: ${name} ${why}. "
    "Set it to the shipped value (see README.md, \"Release builds\").")
endfunction()

if("$ENV{OMBREL_RELEASE_PRESET}" STREQUAL "1" AND NOT OMBREL_RELEASE_BUILD)
  ombrel_release_refuse(OMBREL_RELEASE_BUILD "is OFF, but the release preset always guards its settings")
endif()
if(NOT OMBREL_RELEASE_BUILD)
  return()
endif()

set(_ombrel_example_keys
  "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIPbddFeu+p34Nj/CRn5f6zV6n7iUYacTygS4402hMenu"
  "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAILSkUV1+S8fHhMjSQlVOrG/Ni4/Ltt1JFtLuOWjAIiao")
set(_ombrel_example_sha256 "2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881")
# No disk image of the base application is smaller than this.
set(_ombrel_min_image_bytes 1048576)

# The host is read as a resolver and libcurl read it: case folded, one
# trailing dot dropped (the root label), an address in any spelling the URL
# parsers accept for IPv4 (a last label that is a number: decimal, octal,
# 0x-hex, fewer than four parts) or IPv6 (brackets). Names reserved for
# documentation, tests, loopback and local networks never serve users, nor
# does a single-label name (a LAN's short name).
function(ombrel_release_check_host name url)
  if(NOT url MATCHES "^[Hh][Tt][Tt][Pp][Ss]://([^/?#]*)")
    ombrel_release_refuse(${name} "is not an https URL")
  endif()
  string(REGEX REPLACE "^.*@" "" _hostport "${CMAKE_MATCH_1}")
  if(_hostport MATCHES "^\\[")
    ombrel_release_refuse(${name} "names the IP address \"${_hostport}\"")
  endif()
  string(REGEX REPLACE ":[0-9]*$" "" _host "${_hostport}")
  string(TOLOWER "${_host}" _host)
  string(REGEX REPLACE "\\.$" "" _host "${_host}")
  if(NOT _host MATCHES "^[a-z0-9-]+(\\.[a-z0-9-]+)*$")
    ombrel_release_refuse(${name} "names \"${_host}\", which is not a plain DNS name")
  endif()
  if(_host MATCHES "(^|\\.)(0x[0-9a-f]*|[0-9]+)$")
    ombrel_release_refuse(${name} "names the IP address \"${_host}\"")
  endif()
  if(_host MATCHES "(^|\\.)(localhost|test|example|invalid|local|internal|home\\.arpa|example\\.(com|net|org))$")
    ombrel_release_refuse(${name} "names the demo, test or local host \"${_host}\"")
  endif()
  if(NOT _host MATCHES "\\.")
    ombrel_release_refuse(${name} "names the single-label host \"${_host}\", a local network's name")
  endif()
endfunction()

ombrel_release_check_host(OMBREL_API_BASE "${OMBREL_API_BASE}")
ombrel_release_check_host(OMBREL_MIRROR_RELEASE_PREFIX "${OMBREL_MIRROR_RELEASE_PREFIX}")
foreach(k OMBREL_RELEASE_PUBKEY_ACTIVE OMBREL_RELEASE_PUBKEY_STANDBY)
  if("${${k}}" IN_LIST _ombrel_example_keys)
    ombrel_release_refuse(${k} "is one of the development example keys")
  endif()
endforeach()
if("${OMBREL_BASE_APP_SHA256}" STREQUAL "${_ombrel_example_sha256}")
  ombrel_release_refuse(OMBREL_BASE_APP_SHA256 "is the development example digest")
endif()
if(OMBREL_BASE_APP_SIZE LESS _ombrel_min_image_bytes)
  ombrel_release_refuse(OMBREL_BASE_APP_SIZE
    "is ${OMBREL_BASE_APP_SIZE} bytes, a token size no disk image has")
endif()
if(NOT "${OMBREL_CA_FILE}" STREQUAL "")
  ombrel_release_refuse(OMBREL_CA_FILE "is set: a release trusts the system's CAs only")
endif()
if(NOT "${OMBREL_CONNECT_TO}" STREQUAL "")
  ombrel_release_refuse(OMBREL_CONNECT_TO "is set: connect-to mappings are for demo builds")
endif()
