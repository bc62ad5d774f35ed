# One cell of the reproducibility matrix: builds the library with the given compilers and flags
# and requires the digest of all its output bits to equal the reference build's.
# Run as: cmake -DNAME=... -DCC=... -DCXX=... -DFLAGS=... -DSRC=... -DWORK=... -DDIGEST=...
#               -DREFERENCE=... -P matrix.cmake
include(${CMAKE_CURRENT_LIST_DIR}/run_checked.cmake)

run(${DIGEST} ${REFERENCE})
string(STRIP "${out}" ref)

set(dir ${WORK}/${NAME})
run(${CMAKE_COMMAND} -S ${SRC} -B ${dir}
    -DCMAKE_BUILD_TYPE=None -DCMAKE_C_COMPILER=${CC} -DCMAKE_CXX_COMPILER=${CXX}
    "-DCMAKE_C_FLAGS=${FLAGS}" "-DCMAKE_CXX_FLAGS=${FLAGS}"
    -DQUORVEL_BUILD_TESTS=OFF -DQUORVEL_BUILD_APPS=OFF)
run(${CMAKE_COMMAND} --build ${dir} --target quorvel --parallel 4)
# The build must really have used the compilers asked for.
file(STRINGS ${dir}/CMakeCache.txt used REGEX "^CMAKE_(C|CXX)_COMPILER:")
message(STATUS "${NAME}: ${used}")
run(${DIGEST} ${dir}/libquorvel.so)
string(STRIP "${out}" d)
message(STATUS "reference ${ref}\n${NAME} ${d}")
if(NOT d STREQUAL ref)
  message(FATAL_ERROR "${NAME}: digest ${d} differs from the reference build's ${ref}")
endif()
