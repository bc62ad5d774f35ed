# One cell of the reproducibility matrix: builds the library and the fit engine with the given
# compilers and flags, and requires the digest of all the library's output bits and that of a
# fixed multi-series fit (the engine over this cell's library) to equal the reference build's.
# Run as: cmake -DNAME=... -DCC=... -DCXX=... -DFLAGS=... -DSRC=... -DWORK=... -DDIGEST=...
#               -DREFERENCE=... -DFIT_DIGEST=... -DFIT_REFERENCE=... -P matrix.cmake
include(${CMAKE_CURRENT_LIST_DIR}/run_checked.cmake)

run(${DIGEST} ${REFERENCE})
string(STRIP "${out}" ref)
run(${FIT_DIGEST} ${FIT_REFERENCE})
string(STRIP "${out}" fit_ref)

set(dir ${WORK}/${NAME})
run(${CMAKE_COMMAND} -S ${SRC} -B ${dir}
    -DCMAKE_BUILD_TYPE=None -DCMAKE_C_COMPILER=${CC} -DCMAKE_CXX_COMPILER=${CXX}
    "-DCMAKE_C_FLAGS=${FLAGS}" "-DCMAKE_CXX_FLAGS=${FLAGS}"
    -DQUORVEL_BUILD_TESTS=OFF -DQUORVEL_BUILD_APPS=OFF)
run(${CMAKE_COMMAND} --build ${dir} --target quorvel quorvel_fit --parallel 4)
# The build must really have used the compilers asked for.
file(STRINGS ${dir}/CMakeCache.txt used REGEX "^CMAKE_(C|CXX)_COMPILER:")
message(STATUS "${NAME}: ${used}")
run(${DIGEST} ${dir}/libquorvel.so)
string(STRIP "${out}" d)
message(STATUS "library: reference ${ref}, ${NAME} ${d}")
# The engine finds this cell's libquorvel through its build-tree run path.
run(${FIT_DIGEST} ${dir}/engine/libquorvel_fit.so)
string(STRIP "${out}" fit)
message(STATUS "fit: reference ${fit_ref}, ${NAME} ${fit}")
set(wrong)
if(NOT d STREQUAL ref)
  list(APPEND wrong "the library's digest ${d} differs from the reference build's ${ref}")
endif()
if(NOT fit STREQUAL fit_ref)
  list(APPEND wrong "the fit's digest ${fit} differs from the reference build's ${fit_ref}")
endif()
if(wrong)
  string(REPLACE ";" "; " wrong "${wrong}")
  message(FATAL_ERROR "${NAME}: ${wrong}")
endif()
