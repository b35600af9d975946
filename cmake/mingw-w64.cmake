# Cross build for 64-bit Windows with Debian's mingw-w64 (the posix thread model, for std::thread).
# Used by scripts/build-windows.sh; the programs run on Windows or under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(VOSSA_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VOSSA_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VOSSA_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${VOSSA_MINGW_PREFIX}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${VOSSA_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The C and C++ run-time libraries and winpthread are linked in, so each program and DLL stands alone.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")
