# The Windows cross build (the mingw preset): every layer and zav-core.exe, and the unit and
# integration tests that run on Windows, which ctest runs through wine. Debian ships no Windows
# builds of OpenSSL, GnuTLS, nettle, gmp, libtasn1 or ngtcp2: scripts/windows-deps builds them from
# Debian's source packages as static libraries into ZAV_WINDOWS_DEPS. ICU is not needed
# (lower-casing uses the system's case mapping).

set(ZAV_WINDOWS_DEPS /var/cache/zav-windows-deps/current CACHE PATH
  "Prefix of the Windows libraries built by scripts/windows-deps")
if(NOT EXISTS ${ZAV_WINDOWS_DEPS}/lib/pkgconfig/libngtcp2_crypto_gnutls.pc)
  message(FATAL_ERROR "${ZAV_WINDOWS_DEPS} holds no Windows libraries: run scripts/windows-deps")
endif()
# The toolchain finds nothing outside its root paths; a prefix on CMAKE_PREFIX_PATH would be
# re-rooted under them.
list(APPEND CMAKE_FIND_ROOT_PATH ${ZAV_WINDOWS_DEPS})
set(OPENSSL_USE_STATIC_LIBS ON)
find_package(OpenSSL 3 REQUIRED)
# Static libraries: their own dependencies come from Libs.private. Only the prefix's pkg-config
# files are read, never the host's.
set(ENV{PKG_CONFIG_LIBDIR} ${ZAV_WINDOWS_DEPS}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(PKG_CONFIG_ARGN --static)
find_package(PkgConfig REQUIRED)
pkg_check_modules(NGTCP2 REQUIRED IMPORTED_TARGET libngtcp2)
pkg_check_modules(NGTCP2_CRYPTO_GNUTLS REQUIRED IMPORTED_TARGET libngtcp2_crypto_gnutls)
pkg_check_modules(GNUTLS REQUIRED IMPORTED_TARGET gnutls)
# Without it the header declares every function as imported from a DLL.
target_compile_definitions(PkgConfig::NGTCP2 INTERFACE NGTCP2_STATICLIB)

# The header-only libraries come from the host's Debian packages. Their folders are linked into the
# build tree one by one: putting /usr/include itself on the path would bring the host C library's
# headers into a Windows build.
set(zav_host_headers ${PROJECT_BINARY_DIR}/host-headers)
foreach(folder boost tl nlohmann)
  if(NOT EXISTS /usr/include/${folder})
    message(FATAL_ERROR "/usr/include/${folder} is missing (scripts/setup installs it)")
  endif()
  file(MAKE_DIRECTORY ${zav_host_headers})
  file(CREATE_LINK /usr/include/${folder} ${zav_host_headers}/${folder} SYMBOLIC)
endforeach()

add_library(zav_host_headers INTERFACE)
target_include_directories(zav_host_headers SYSTEM INTERFACE ${zav_host_headers})
# Windows 10 is the oldest system the core supports; Winsock for Asio.
target_compile_definitions(zav_host_headers INTERFACE _WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE
  NOMINMAX WIN32_LEAN_AND_MEAN)
target_link_libraries(zav_host_headers INTERFACE ws2_32 mswsock)
add_library(Boost::headers ALIAS zav_host_headers)
add_library(tl::expected ALIAS zav_host_headers)
add_library(nlohmann_json::nlohmann_json ALIAS zav_host_headers)

if(ZAV_BUILD_TESTS)
  # Debian's googletest package installs its sources for builds like this one, with no binaries
  # for Windows.
  if(NOT EXISTS /usr/src/googletest/CMakeLists.txt)
    message(FATAL_ERROR "/usr/src/googletest is missing (scripts/setup installs googletest)")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  # It defines the GTest:: targets itself.
  add_subdirectory(/usr/src/googletest ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  enable_testing()
  include(GoogleTest)
endif()
