# Cross-building for 64-bit Windows with Debian's mingw-w64 toolchain (the POSIX threads variant,
# which std::thread needs). The executables link libgcc and libstdc++ statically, so they run
# without the toolchain's DLLs beside them; ctest runs them through wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++ -static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++ -static")
# Debian's wine64 package installs the loader outside PATH.
find_program(ZAV_WINE NAMES wine wine64 PATHS /usr/lib/wine)
if(ZAV_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ZAV_WINE})
endif()
