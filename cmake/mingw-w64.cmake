# Cross build of hexsend.exe for 64-bit Windows with MinGW-w64, from Linux. The tests run the
# Windows programs under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

# The posix thread model: the win32 one has no std::mutex, which GoogleTest needs.
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)

# The C and C++ runtimes linked in, so that the one .exe runs without MinGW's DLLs beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

# Wine without address randomization: Debian's Wine, built without its preloader, now and then
# fails to start a process when the kernel puts the heap where Wine maps its shared data.
find_program(WINE wine REQUIRED)
find_program(SETARCH setarch REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${SETARCH} x86_64 -R ${WINE})
