# A release build refuses every value that only a demo, a test or a
# development checkout may carry: the defaults under .example, the stand-in
# CA, connect-to mappings, a token image size, reserved test domains.
# Included by build_settings.cmake when OMBREL_RELEASE_BUILD is ON.

set(_ombrel_example_keys
  "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIPbddFeu+p34Nj/CRn5f6zV6n7iUYacTygS4402hMenu"
  "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAILSkUV1+S8fHhMjSQlVOrG/Ni4/Ltt1JFtLuOWjAIiao")
set(_ombrel_example_sha256 "2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881")
# No disk image of the base application is smaller than this.
set(_ombrel_min_image_bytes 1048576)

function(ombrel_release_refuse name why)
  message(FATAL_ERROR "release build refused: ${name} ${why}. "
    "Set it to the shipped value (see README.md, \"Release builds\").")
endfunction()

# Hosts under the reserved names RFC 2606 / RFC 6761 set aside never serve users.
function(ombrel_release_check_host name url)
  string(REGEX REPLACE "^https://([^/:]+).*$" "\\1" _host "${url}")
  if(_host MATCHES "(^|\\.)(example|test|invalid|localhost|local)$"
     OR _host MATCHES "^(localhost|[0-9.]+)$")
    ombrel_release_refuse(${name} "names the demo or test host \"${_host}\"")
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
