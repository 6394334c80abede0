# Shared part of the MinGW-w64 toolchain files: the caller sets
# CMAKE_SYSTEM_PROCESSOR, ORVANE_MINGW_PREFIX and ORVANE_WINE_NAME first. The -posix
# compilers: the threading support of the C++ library (std::mutex) needs them.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${ORVANE_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ORVANE_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${ORVANE_MINGW_PREFIX}-windres)
find_program(ORVANE_WIDL ${ORVANE_MINGW_PREFIX}-widl REQUIRED)

set(CMAKE_FIND_ROOT_PATH /usr/${ORVANE_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# Packages too: the host's GoogleTest is for Linux, so the suite builds its own.
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Every binary self-contained: the compiler's runtime (libgcc, libstdc++,
# winpthread) linked in, so only system DLLs are imported.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")

# Executables built here (tests, build tools) run through Wine.
find_program(ORVANE_WINE NAMES ${ORVANE_WINE_NAME} PATHS /usr/lib/wine)
if(ORVANE_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ORVANE_WINE})
endif()
