# Cross-building for 64-bit Windows with Debian's mingw-w64 toolchain (g++-mingw-w64-x86-64).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(tool_prefix x86_64-w64-mingw32)
# The -posix variants: gcc 12's -win32 thread model has no std::thread, std::mutex or
# std::condition_variable, which quorvel-lfdr's writer uses. Their thread library (winpthread)
# is linked statically into every program and DLL (see the WIN32 lines of the CMake files),
# so nothing beyond the system's DLLs is needed at run time; Quorvel.dll links no runtime at all.
find_program(CMAKE_C_COMPILER NAMES ${tool_prefix}-gcc-posix ${tool_prefix}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${tool_prefix}-g++-posix ${tool_prefix}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${tool_prefix}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${tool_prefix})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
