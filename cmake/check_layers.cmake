# Fails the build when a file of FLOOR reaches, directly or through other
# headers, a file of a floor it may not use. The includes are the compiler's
# own view (its dependency output, -MM), so every spelling of a path counts:
# <pipeline/raise.h>, "../pipeline/raise.h", "./pipeline/raise.h", a symlink.
# Floors from the ground up: core -> diagnostics -> pipeline -> app, cli; the
# two front ends do not use each other.
#   ROOT     the source tree        FLOOR    the floor checked
#   ALLOWED  the floors it may use  CXX      the C++ compiler
#   STAMP    written when the floor is clean
cmake_minimum_required(VERSION 3.25)
set(_floors core diagnostics pipeline app cli)
file(GLOB _files ${ROOT}/${FLOOR}/*.h ${ROOT}/${FLOOR}/*.cpp)
set(_bad "")
foreach(f IN LISTS _files)
  # -MG: a header the tree does not have (Qt's, a generated one) is listed as
  # spelled rather than failing the check. The version the build passes to
  # the front end changes nothing that is included.
  execute_process(
    COMMAND ${CXX} -std=c++20 -x c++ -I${ROOT} -DOMBREL_PROJECT_VERSION="0" -MM -MG ${f}
    OUTPUT_VARIABLE _deps ERROR_VARIABLE _err RESULT_VARIABLE _rc)
  file(RELATIVE_PATH _frel ${ROOT} ${f})
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "Cannot list the includes of ${_frel}:\n${_err}")
  endif()
  string(REPLACE "\\\n" " " _deps "${_deps}")
  string(REGEX REPLACE "^[^:]*:" "" _deps "${_deps}")
  separate_arguments(_deps UNIX_COMMAND "${_deps}")
  foreach(d IN LISTS _deps)
    if(NOT IS_ABSOLUTE "${d}")
      continue()  # not found in the tree (-MG)
    endif()
    file(REAL_PATH "${d}" _real)
    file(RELATIVE_PATH _rel ${ROOT} ${_real})
    string(REGEX MATCH "^[^/]+" _top "${_rel}")
    if(_top IN_LIST _floors AND NOT _top IN_LIST ALLOWED)
      string(APPEND _bad "  ${_frel} reaches ${_rel} (${FLOOR}/ may use only: ${ALLOWED})\n")
    endif()
  endforeach()
endforeach()
if(_bad)
  message(FATAL_ERROR "Include across floors:\n${_bad}")
endif()
file(WRITE ${STAMP} "ok\n")
