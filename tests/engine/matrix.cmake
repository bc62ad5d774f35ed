# Builds the library and the fit engine with several compilers and optimisation levels and
# requires every build to give the reference build's digest of a fixed multi-series fit.
# Run as: cmake -DSRC=... -DWORK=... -DDIGEST=... -DREFERENCE=... -P matrix.cmake
execute_process(COMMAND ${DIGEST} ${REFERENCE} OUTPUT_VARIABLE ref RESULT_VARIABLE rc
  OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "digest of the reference build failed")
endif()
message(STATUS "reference ${ref}")

# name | C compiler | C++ compiler | flags
set(variants
  "gcc-O0|gcc|g++|-O0"
  "gcc-O3-native|gcc|g++|-O3 -march=native"
  "clang-O2|clang|clang++|-O2"
  "clang-O3-native|clang|clang++|-O3 -march=native")
set(failed)
set(missing)
set(built 0)
foreach(v IN LISTS variants)
  string(REPLACE "|" ";" parts "${v}")
  list(GET parts 0 name)
  list(GET parts 1 cc)
  list(GET parts 2 cxx)
  list(GET parts 3 flags)
  find_program(cxx_path ${cxx} NO_CACHE)
  find_program(cc_path ${cc} NO_CACHE)
  if(NOT cxx_path OR NOT cc_path)
    list(APPEND missing "${name} (${cc}/${cxx} not found)")
    continue()
  endif()
  set(dir ${WORK}/${name})
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${SRC} -B ${dir}
      -DCMAKE_BUILD_TYPE=None -DCMAKE_CXX_COMPILER=${cxx} -DCMAKE_C_COMPILER=${cc}
      "-DCMAKE_CXX_FLAGS=${flags}" "-DCMAKE_C_FLAGS=${flags}"
      -DQUORVEL_BUILD_TESTS=OFF -DQUORVEL_BUILD_APPS=OFF
    OUTPUT_QUIET RESULT_VARIABLE rc)
  if(rc EQUAL 0)
    execute_process(COMMAND ${CMAKE_COMMAND} --build ${dir} --target quorvel_fit --parallel 4
      OUTPUT_QUIET RESULT_VARIABLE rc)
  endif()
  if(NOT rc EQUAL 0)
    message(SEND_ERROR "${name}: build failed")
    list(APPEND failed ${name})
    continue()
  endif()
  math(EXPR built "${built} + 1")
  execute_process(COMMAND ${DIGEST} ${dir}/engine/libquorvel_fit.so OUTPUT_VARIABLE d RESULT_VARIABLE rc
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  message(STATUS "${name} ${d}")
  if(NOT rc EQUAL 0 OR NOT d STREQUAL ref)
    list(APPEND failed ${name})
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "digests differ from the reference build: ${failed}")
endif()
if(missing)
  # Printed to standard output, where CTest looks for the skip line.
  execute_process(COMMAND ${CMAKE_COMMAND} -E echo "skipped: ${missing}; the ${built} other builds agree")
  # A skip, not a pass: the matrix is incomplete on this machine.
  message(FATAL_ERROR "incomplete matrix")
endif()
