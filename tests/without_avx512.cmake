# Runs a GoogleTest program as on a CPU without AVX-512: glibc's table of usable features, which
# the library and the engine ask, masked through GLIBC_TUNABLES. It must pass, and say on a line
# of its own that it skipped the AVX-512 cases rather than run them.
# Run as: cmake -DPROGRAM=... -DFILTER=... -P without_avx512.cmake
include(${CMAKE_CURRENT_LIST_DIR}/run_checked.cmake)
set(ENV{GLIBC_TUNABLES} glibc.cpu.hwcaps=-AVX512F)
run(${PROGRAM} --gtest_filter=${FILTER})
message("${out}")
if(NOT out MATCHES "\nskipped: [^\n]*avx512")
  message(FATAL_ERROR "no AVX-512 case said it was skipped: the mask did not reach the feature query")
endif()
