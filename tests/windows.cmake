# Cross-builds Quorvel.dll and the digest host for 64-bit Windows, checks the DLL's export and
# import tables, then runs the host under Wine with the DLL copied alone beside it and requires
# the digest of the native build.
# Run as: cmake -DSRC=... -DWORK=... -DNATIVE_DIGEST=... -DNATIVE_LIB=... -DOBJDUMP=... -DWINE=...
#               -P windows.cmake
include(${CMAKE_CURRENT_LIST_DIR}/run_checked.cmake)

set(build ${WORK}/build-win)
run(${CMAKE_COMMAND} -S ${SRC} -B ${build}
    -DCMAKE_TOOLCHAIN_FILE=${SRC}/cmake/mingw-w64-x86_64.cmake -DCMAKE_BUILD_TYPE=Release)
run(${CMAKE_COMMAND} --build ${build} --target quorvel host_digest --parallel 4)
set(dll ${build}/Quorvel.dll)

# Export and import tables.
run(${OBJDUMP} -p ${dll})
set(table "${out}")
if(NOT table MATCHES "file format pei-x86-64")
  message(FATAL_ERROR "Quorvel.dll is not a 64-bit PE image")
endif()
if(NOT table MATCHES "\nName[ \t]+[0-9a-fA-F]+ Quorvel\\.dll\n")
  message(FATAL_ERROR "the export directory does not name the module Quorvel.dll")
endif()
string(REGEX MATCHALL "\n\t\\[ *[0-9]+\\] [A-Za-z_][A-Za-z0-9_@]*" rows "${table}")
set(names)
foreach(r IN LISTS rows)
  string(REGEX REPLACE ".*\\] " "" r "${r}")
  list(APPEND names ${r})
endforeach()
list(SORT names)
if(NOT names STREQUAL "calAlpha;calBeta;calGamma;calLfdr")
  message(FATAL_ERROR "Quorvel.dll exports '${names}', expected exactly the four routines")
endif()
string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${table}")
foreach(i IN LISTS imports)
  string(REPLACE "DLL Name: " "" i "${i}")
  string(TOLOWER "${i}" lower)
  if(NOT lower MATCHES "^(kernel32|msvcrt|ucrtbase|api-ms-win-crt-[a-z0-9-]+)\\.dll$")
    message(FATAL_ERROR "Quorvel.dll imports ${i}, which is not a system DLL")
  endif()
endforeach()
message(STATUS "exports: ${names}; imports: ${imports}")

# Nothing in the image may set floating-point control state. (The C runtime's DLL start-up
# would: its thread-attach hook runs fninit.)
run(${OBJDUMP} -d ${dll})
if(out MATCHES "[ \t](fninit|finit|fldcw|ldmxcsr|vldmxcsr|fldenv|fnclex|fxrstor|frstor)[ \t\n]")
  message(FATAL_ERROR "Quorvel.dll contains an instruction that sets floating-point state: ${CMAKE_MATCH_1}")
endif()

# The DLL and the host, alone in a folder; the host loads the DLL by module name.
set(alone ${WORK}/alone)
file(REMOVE_RECURSE ${alone})
file(COPY ${dll} ${build}/tests/host_digest.exe DESTINATION ${alone})
set(ENV{WINEPREFIX} ${WORK}/wineprefix)
set(ENV{WINEDEBUG} -all)
set(ENV{WINEDLLOVERRIDES} "mscoree,mshtml=")
set(ENV{DISPLAY} "")
execute_process(COMMAND ${WINE} ${alone}/host_digest.exe Quorvel.dll
  WORKING_DIRECTORY ${alone} RESULT_VARIABLE rc OUTPUT_VARIABLE win ERROR_VARIABLE err
  OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "host_digest.exe under Wine failed (${rc}):\n${win}\n${err}")
endif()
string(STRIP "${win}" win)
run(${NATIVE_DIGEST} ${NATIVE_LIB})
string(STRIP "${out}" native)
message(STATUS "native ${native}, Windows ${win}")
if(NOT win STREQUAL native)
  message(FATAL_ERROR "Quorvel.dll under Wine gives digest ${win}, the native library ${native}")
endif()
