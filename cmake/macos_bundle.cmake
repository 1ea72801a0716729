# The shipped layout on macOS: the window as OmbrelMailboxInstaller.app with
# its Info.plist and icon, the unattended front end beside it in
# Contents/MacOS, Qt's Chinese translations in Contents/Resources.
# packaging/macos/layout.env names the paths once; the Info.plist is rendered
# on every platform so its keys are checked here too.

file(STRINGS ${CMAKE_CURRENT_SOURCE_DIR}/packaging/macos/layout.env _ombrel_layout
     REGEX "^OMBREL_MACOS_[A-Z_]+=")
foreach(_line IN LISTS _ombrel_layout)
  if(_line MATCHES "^(OMBREL_MACOS_[A-Z_]+)=(.*)$")
    set(${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
  endif()
endforeach()

# CFBundleVersion: the build number, which grows with every shipped build (the
# marketing version is CFBundleShortVersionString); package.sh passes it.
set(OMBREL_BUILD_NUMBER "1" CACHE STRING "Build number of the bundle (CFBundleVersion), a positive integer")
if(NOT OMBREL_BUILD_NUMBER MATCHES "^[1-9][0-9]*$")
  message(FATAL_ERROR "OMBREL_BUILD_NUMBER=\"${OMBREL_BUILD_NUMBER}\" is not a positive integer")
endif()
set(OMBREL_INFO_PLIST ${CMAKE_CURRENT_BINARY_DIR}/generated/Info.plist)
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/packaging/macos/Info.plist.in ${OMBREL_INFO_PLIST} @ONLY)

if(APPLE)
  if(NOT CMAKE_OSX_DEPLOYMENT_TARGET)
    set(CMAKE_OSX_DEPLOYMENT_TARGET ${OMBREL_MACOS_DEPLOYMENT_TARGET})
  endif()
  set(_icon ${CMAKE_CURRENT_SOURCE_DIR}/packaging/macos/AppIcon.icns)
  target_sources(ombrel-installer PRIVATE ${_icon})
  set_source_files_properties(${_icon} PROPERTIES MACOSX_PACKAGE_LOCATION Resources)
  set_target_properties(ombrel-installer PROPERTIES
    MACOSX_BUNDLE ON
    OUTPUT_NAME ${OMBREL_MACOS_BUNDLE_NAME}
    MACOSX_BUNDLE_INFO_PLIST ${OMBREL_INFO_PLIST})

  # A deployed bundle has no Qt prefix to read translations from.
  get_target_property(_qmake Qt6::qmake IMPORTED_LOCATION)
  execute_process(COMMAND ${_qmake} -query QT_INSTALL_TRANSLATIONS
                  OUTPUT_VARIABLE _qt_translations OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(_contents $<TARGET_BUNDLE_CONTENT_DIR:ombrel-installer>)
  add_custom_target(ombrel_bundle ALL
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_contents}/MacOS ${_contents}/Resources/translations
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:ombrel-mailbox-install> ${_contents}/MacOS/
    COMMAND ${CMAKE_COMMAND} -E copy ${_qt_translations}/qtbase_zh_CN.qm ${_contents}/Resources/translations/
    DEPENDS ombrel-installer ombrel-mailbox-install
    COMMENT "Placing the front end and the translations inside the bundle")
  install(TARGETS ombrel-installer BUNDLE DESTINATION .)
endif()
