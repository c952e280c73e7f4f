# Cross-building the Windows executable on Linux with MinGW-w64 (its POSIX-threads variant, which
# std::thread, websocketpp and asio need), and running what it builds under Wine:
#   cmake -S . -B build/windows -DCMAKE_TOOLCHAIN_FILE=cmake/MinGW.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VELLORAN_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VELLORAN_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VELLORAN_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${VELLORAN_MINGW_PREFIX}-windres)

# Only the MinGW-w64 sysroot is searched for headers and libraries; programs come from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${VELLORAN_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Windows 10 and newer; every executable carries its C++ runtime, so it needs no MinGW DLL.
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00 -DUNICODE -D_UNICODE")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# ctest runs the Windows executables under Wine; the caller's environment chooses the prefix.
find_program(VELLORAN_WINE wine)
if(VELLORAN_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VELLORAN_WINE})
endif()
