# Where each test runs. Every ctest test carries one of three labels:
#   portable     Linux and macOS (the default)
#   linux-only   needs a party or call only this Linux has
#   macos-only   needs a macOS tool or call (hdiutil, ditto, codesign, renamex_np, ...)
# The macOS workflow runs `ctest -LE linux-only`; tests.platform_labels lists
# every test with its label and fails on a test without exactly one.
#
# Rules are pairs: a platform, then a regular expression over the ctest name.
# The first rule that matches wins. A rule names what the tests need.
set(OMBREL_PLATFORM_RULES
  # Debian's nginx, ansible-core and ansible-lint, /proc/<pid>/task.
  linux-only "^deploy\\."
  # Xvfb, a D-Bus session and at-spi2-core.
  linux-only "^program\\.window_atspi$"
  # RLIMIT_AS and glibc's malloc arenas.
  linux-only "^unit\\.PlistReader\\.RefusesHostileInputInLittleMemory$"
  # The archive packed in process by libzip; a Mac packs with ditto.
  linux-only "^unit\\.ExportFixture\\.InProcessArchive"
  # /proc/self/exe.
  linux-only "^unit\\.LogProcesses\\."
  # PR_SET_CHILD_SUBREAPER and /proc/self/task.
  linux-only "^integration\\.(ManyProcessTest|Machines/KillDuringInstallTest)\\."
  # Debian's tinyproxy (and nginx for HTTP/2) as the proxy users meet.
  linux-only "^integration\\.Proxy(Test|FetchTest|BaseImage)\\."
  linux-only "^gui\\.window_proxy_test$"
  # A session D-Bus with a file manager on it (QtDBus, which a Mac bundle lacks).
  linux-only "^gui\\.window_reveal_test$"
  # Our own stand-ins for Apple's headers, for a machine without them.
  linux-only "^tests\\.macos_decls$"
  # The real macOS tools and calls.
  macos-only "^unit\\.MacOS"
)

# Test programs that call Linux-only interfaces at compile time; a Mac does not
# build them (their cases are all linux-only above).
set(OMBREL_LINUX_ONLY_PROGRAMS
  integration_fault_kill_test integration_many_process_test unit_log_processes_test
  gui_window_reveal_test)

function(ombrel_platform_of name out)
  set(_rules ${OMBREL_PLATFORM_RULES})
  while(_rules)
    list(POP_FRONT _rules _platform _regex)
    if(name MATCHES "${_regex}")
      set(${out} ${_platform} PARENT_SCOPE)
      return()
    endif()
  endwhile()
  set(${out} portable PARENT_SCOPE)
endfunction()

# Labels every test of the calling directory. Call it last in a tests/
# CMakeLists.txt: tests added with add_test get their label now; tests that
# gtest_discover_tests finds at test time get it from a ctest include that
# runs after the discovery's own.
function(ombrel_label_platforms)
  get_property(_tests DIRECTORY PROPERTY TESTS)
  foreach(_test IN LISTS _tests)
    ombrel_platform_of("${_test}" _platform)
    set_property(TEST ${_test} APPEND PROPERTY LABELS ${_platform})
  endforeach()

  get_property(_targets DIRECTORY PROPERTY BUILDSYSTEM_TARGETS)
  set(_lists "")
  foreach(_target IN LISTS _targets)
    list(APPEND _lists ${_target}_TESTS)
  endforeach()
  string(MD5 _dir_id "${CMAKE_CURRENT_BINARY_DIR}")
  set(_include ${CMAKE_CURRENT_BINARY_DIR}/platform_labels_${_dir_id}.cmake)
  set(_rules "${OMBREL_PLATFORM_RULES}")
  file(CONFIGURE OUTPUT ${_include} @ONLY CONTENT [==[
# Generated: the platform label of each test gtest_discover_tests found here.
set(_rules [=[@_rules@]=])
foreach(_list @_lists@)
  foreach(_test IN LISTS ${_list})
    string(REPLACE "\;" ";" _test "${_test}")
    set(_platform portable)
    set(_left ${_rules})
    while(_left)
      list(POP_FRONT _left _p _regex)
      if(_test MATCHES "${_regex}")
        set(_platform ${_p})
        break()
      endif()
    endwhile()
    set_tests_properties("${_test}" PROPERTIES LABELS ${_platform})
  endforeach()
endforeach()
]==])
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_include})
endfunction()
