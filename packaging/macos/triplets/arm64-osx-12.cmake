# Apple Silicon, shared libraries, built to run on macOS 12 (the bundle's
# LSMinimumSystemVersion): each library's LC_BUILD_VERSION minos is 12.0,
# which package.sh checks (check_minos.sh). Shared, so that the libcurl the
# fetch layer loads and the programs use one OpenSSL.
set(VCPKG_TARGET_ARCHITECTURE arm64)
set(VCPKG_CRT_LINKAGE dynamic)
set(VCPKG_LIBRARY_LINKAGE dynamic)
set(VCPKG_CMAKE_SYSTEM_NAME Darwin)
set(VCPKG_OSX_ARCHITECTURES arm64)
set(VCPKG_OSX_DEPLOYMENT_TARGET 12.0)
set(VCPKG_BUILD_TYPE release)
