# Cross-building for 64-bit Windows with Debian's mingw-w64 toolchain (g++-mingw-w64-x86-64).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(tool_prefix x86_64-w64-mingw32)
# The -posix variants link winpthread; the -win32 ones need nothing beyond the system's DLLs.
find_program(CMAKE_C_COMPILER NAMES ${tool_prefix}-gcc-win32 ${tool_prefix}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${tool_prefix}-g++-win32 ${tool_prefix}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${tool_prefix}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${tool_prefix})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
