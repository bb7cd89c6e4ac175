# The Windows cross build (the mingw preset). Debian ships no Windows builds of OpenSSL, GnuTLS,
# ngtcp2 or ICU, so only the layers that need none of them are built: ZAV_WINDOWS_LAYERS, with
# their unit tests, which ctest runs through wine.

set(ZAV_WINDOWS_LAYERS common protocol netstack platform)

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
