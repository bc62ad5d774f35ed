# Checks the shared library's dynamic symbol table and dependencies:
# exactly the four routines are defined, the SONAME carries the major version, and nothing
# needs a C++ runtime. Run as: cmake -DLIB=... -DNM=... -DREADELF=... -P check_exports.cmake
execute_process(COMMAND ${NM} -D --defined-only ${LIB}
  OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIB}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${out}")
set(names)
foreach(line IN LISTS lines)
  # "address type name": keep every defined symbol, whatever its type
  if(line MATCHES "^[0-9a-fA-F]* *[A-Za-z] ([^ ]+)$")
    list(APPEND names "${CMAKE_MATCH_1}")
  endif()
endforeach()
list(SORT names)
set(want calAlpha calBeta calGamma calLfdr)
if(NOT names STREQUAL want)
  message(FATAL_ERROR "defined dynamic symbols are '${names}', expected '${want}'")
endif()

execute_process(COMMAND ${READELF} -d ${LIB} OUTPUT_VARIABLE dyn RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "readelf failed on ${LIB}")
endif()
if(NOT dyn MATCHES "Library soname: \\[libquorvel\\.so\\.1\\]")
  message(FATAL_ERROR "SONAME is not libquorvel.so.1:\n${dyn}")
endif()
if(dyn MATCHES "libstdc\\+\\+|libgcc_s|libc\\+\\+")
  message(FATAL_ERROR "the library needs a C++ runtime:\n${dyn}")
endif()
message(STATUS "exports: ${names}")
