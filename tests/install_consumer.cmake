# Installs the built library into a fresh prefix, then builds and runs a small consumer against
# it twice: through find_package(Quorvel) and through pkg-config.
# Run as: cmake -DBUILD=... -DSRC=... -DWORK=... -DCC=... -P install_consumer.cmake
file(REMOVE_RECURSE ${WORK})
set(prefix ${WORK}/prefix)
include(${CMAKE_CURRENT_LIST_DIR}/run_checked.cmake)

run(${CMAKE_COMMAND} --install ${BUILD} --prefix ${prefix})
file(GLOB_RECURSE installed RELATIVE ${prefix} ${prefix}/*)
foreach(want include/quorvel.h libquorvel.so.1 libquorvel.so pkgconfig/quorvel.pc
        cmake/Quorvel/QuorvelConfig.cmake)
  string(REGEX MATCH "(^|/|;)${want}(;|$)" hit "${installed}")
  if(NOT hit)
    message(FATAL_ERROR "install lacks ${want}: ${installed}")
  endif()
endforeach()

# find_package
run(${CMAKE_COMMAND} -S ${SRC}/tests/consumer -B ${WORK}/cmake-build -DCMAKE_PREFIX_PATH=${prefix}
    -DCMAKE_C_COMPILER=${CC})
run(${CMAKE_COMMAND} --build ${WORK}/cmake-build)
run(${WORK}/cmake-build/consumer)
message(STATUS "find_package consumer: ${out}")

# pkg-config
find_program(PKG_CONFIG pkg-config REQUIRED)
file(GLOB_RECURSE pc ${prefix}/*/quorvel.pc)
get_filename_component(pcdir "${pc}" DIRECTORY)
set(ENV{PKG_CONFIG_PATH} ${pcdir})
run(${PKG_CONFIG} --cflags --libs quorvel)
string(STRIP "${out}" flags)
separate_arguments(flags UNIX_COMMAND "${flags}")
run(${CC} ${SRC}/tests/consumer/consumer.c ${flags} -o ${WORK}/pc-consumer)
set(libdir)
foreach(f IN LISTS flags)
  if(f MATCHES "^-L(.*)")
    set(libdir ${CMAKE_MATCH_1})
  endif()
endforeach()
set(ENV{LD_LIBRARY_PATH} ${libdir})
run(${WORK}/pc-consumer)
message(STATUS "pkg-config consumer: ${out}")

# The installed Python package finds the copy of the library beside it.
find_program(SYSTEM_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
unset(ENV{QUORVEL_LIBRARY})
if(SYSTEM_PYTHON)
  execute_process(COMMAND ${SYSTEM_PYTHON} -c "import numpy" RESULT_VARIABLE no_numpy OUTPUT_QUIET ERROR_QUIET)
  if(NOT no_numpy)
    file(GLOB_RECURSE init ${prefix}/*/quorvel/__init__.py)
    get_filename_component(pkg "${init}" DIRECTORY)
    get_filename_component(pydir "${pkg}" DIRECTORY)
    set(ENV{PYTHONPATH} ${pydir})
    # (no semicolons: run() passes its arguments on as a CMake list)
    run(${SYSTEM_PYTHON} -c "import quorvel\nprint(quorvel.library_path())\nprint(quorvel.forward_backward([0.4, 0.1], [0.1, 0.3], [[0.9, 0.1], [0.2, 0.8]], [0.5, 0.5]).lfdr)")
    string(FIND "${out}" "${pkg}/libquorvel.so.1" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "the installed Python package did not use the library beside it:\n${out}")
    endif()
    message(STATUS "installed Python package: ${out}")
  endif()
endif()

# The installed command-line host finds the installed library by itself.
unset(ENV{LD_LIBRARY_PATH})
if(EXISTS ${prefix}/bin/quorvel-lfdr)
  run(${prefix}/bin/quorvel-lfdr --version)
  message(STATUS "installed host: ${out}")
endif()
