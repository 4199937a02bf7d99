# Cross-building the Windows program on Debian with mingw-w64: 64-bit, POSIX threads (std::thread
# and std::mutex), everything linked statically so that the .exe files need no DLL beside them.
# Windows 10 is the oldest system the program runs on; every Win32 call takes UTF-16 (UNICODE).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ZELVOR_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ZELVOR_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZELVOR_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${ZELVOR_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${ZELVOR_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# Line tables only (-g1) in the build with debug information: a backtrace under Wine or gdb still
# names each function, file and line, and the instructions are the same; the full information cost
# 40 to 70 % more CPU time per source, most of the Windows build, and only gdb reads it (Windows'
# own debuggers read PDB files, not DWARF); the package strips it anyway.
# (A cache entry, since CMake appends its own "-g" to any initial value; -D still overrides it.)
set(CMAKE_C_FLAGS_RELWITHDEBINFO "-O2 -g1 -DNDEBUG" CACHE STRING "Flags of the build with debug information")
set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O2 -g1 -DNDEBUG" CACHE STRING "Flags of the build with debug information")
# CMakeLists.txt sets the emulator that runs the tests: Wine, in a prefix of the build folder's own.
