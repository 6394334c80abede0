# Cross-build for Windows with MinGW-w64 (x86_64).
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(ORVANE_MINGW_PREFIX x86_64-w64-mingw32)
set(ORVANE_WINE_NAME wine64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
