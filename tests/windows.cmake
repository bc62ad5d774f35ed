# The Windows build of docs/windows.md (default target), its PE tables, and its programs under Wine: the
# digest hosts on Quorvel.dll and quorvel_fit.dll and every SIMD path's kernels, which must
# match the Linux builds, and quorvel-lfdr.exe, which must write byte for byte what the Linux
# quorvel-lfdr writes, replace files atomically and leave no temporary on Ctrl-C.
# Run as: cmake -DSRC=... -DWORK=... -DNATIVE_DIGEST=... -DNATIVE_LIB=... -DNATIVE_LFDR=...
#               -DNATIVE_PATHS=... -DNATIVE_FIT_DIGEST=... -DNATIVE_FIT_LIB=... -DOBJDUMP=...
#               -DWINE=... -P windows.cmake
include(${CMAKE_CURRENT_LIST_DIR}/run_checked.cmake)

set(build ${WORK}/build-win)
# QUORVEL_TEST_HOOKS: quorvel-lfdr.exe takes QUORVEL_TEST_FAULT, with which windows_faults.exe
# stages Ctrl-C and full disks in the middle of the commit (apps/system_win.cpp); nothing else
# differs from the documented build.
run(${CMAKE_COMMAND} -S ${SRC} -B ${build}
    -DCMAKE_TOOLCHAIN_FILE=${SRC}/cmake/mingw-w64-x86_64.cmake -DCMAKE_BUILD_TYPE=Release
    -DCMAKE_CXX_FLAGS=-DQUORVEL_TEST_HOOKS)
run(${CMAKE_COMMAND} --build ${build} --parallel 4)
set(dll ${build}/Quorvel.dll)
set(engine ${build}/engine/quorvel_fit.dll)
set(exe ${build}/apps/quorvel-lfdr.exe)
set(helpers ${build}/tests/host_digest.exe ${build}/tests/windows_faults.exe ${build}/tests/paths_digest.exe
    ${build}/tests/fit_digest.exe)
foreach(f ${dll} ${engine} ${exe} ${helpers})
  if(NOT EXISTS ${f})
    message(FATAL_ERROR "the default target of the Windows build did not make ${f}")
  endif()
endforeach()

# pe_tables(FILE MODULE ALLOWED_IMPORTS): leaves the export names of FILE in `exports`, after
# checking that it is a 64-bit image whose export directory names MODULE and that every DLL it
# imports matches ALLOWED_IMPORTS (lower case) or is one of the system's C runtime DLLs.
function(pe_tables file module allowed)
  run(${OBJDUMP} -p ${file})
  get_filename_component(shown ${file} NAME)
  if(NOT out MATCHES "file format pei-x86-64")
    message(FATAL_ERROR "${shown} is not a 64-bit PE image")
  endif()
  set(names)
  if(module)
    string(REPLACE "." "\\." m "${module}")
    if(NOT out MATCHES "\nName[ \t]+[0-9a-fA-F]+ ${m}\n")
      message(FATAL_ERROR "the export directory of ${shown} does not name the module ${module}")
    endif()
    string(REGEX MATCHALL "\n\t\\[ *[0-9]+\\] [A-Za-z_][A-Za-z0-9_@]*" rows "${out}")
    foreach(r IN LISTS rows)
      string(REGEX REPLACE ".*\\] " "" r "${r}")
      list(APPEND names ${r})
    endforeach()
    list(SORT names)
  endif()
  string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${out}")
  foreach(i IN LISTS imports)
    string(REPLACE "DLL Name: " "" i "${i}")
    string(TOLOWER "${i}" lower)
    if(NOT lower MATCHES "^(${allowed}kernel32|msvcrt|ucrtbase|api-ms-win-crt-[a-z0-9-]+)\\.dll$")
      message(FATAL_ERROR "${shown} imports ${i}, which is neither ours nor a system DLL")
    endif()
  endforeach()
  message(STATUS "${shown}: ${imports}")
  set(exports "${names}" PARENT_SCOPE)
endfunction()

# Quorvel.dll: exactly the four routines, and it imports nothing but the system's DLLs.
pe_tables(${dll} Quorvel.dll "")
if(NOT exports STREQUAL "calAlpha;calBeta;calGamma;calLfdr")
  message(FATAL_ERROR "Quorvel.dll exports '${exports}', expected exactly the four routines")
endif()
# Nothing in the image may set floating-point control state. (The C runtime's DLL start-up
# would: its thread-attach hook runs fninit.)
run(${OBJDUMP} -d ${dll})
if(out MATCHES "[ \t](fninit|finit|fldcw|ldmxcsr|vldmxcsr|fldenv|fnclex|fxrstor|frstor)[ \t\n]")
  message(FATAL_ERROR "Quorvel.dll contains an instruction that sets floating-point state: ${CMAKE_MATCH_1}")
endif()
# The engine's DLL and the program: no libstdc++, libgcc or winpthread DLL beside them.
pe_tables(${engine} quorvel_fit.dll "quorvel|")
foreach(name IN LISTS exports)
  if(NOT name MATCHES "^quorvel_")
    message(FATAL_ERROR "quorvel_fit.dll exports ${name}, which is not part of quorvel_fit.h")
  endif()
endforeach()
pe_tables(${exe} "" "quorvel|quorvel_fit|")

# The DLLs and the programs alone in a folder, as a Windows user gets them.
set(alone ${WORK}/alone)
file(REMOVE_RECURSE ${alone})
file(COPY ${dll} ${engine} ${exe} ${helpers} DESTINATION ${alone})
set(ENV{WINEPREFIX} ${WORK}/wineprefix)
set(ENV{WINEDEBUG} -all)
set(ENV{WINEDLLOVERRIDES} "mscoree,mshtml=")
set(ENV{DISPLAY} "")
set(ENV{LANG} C.UTF-8) # the locale in which Wine reads its Unix command line

# wine(NAME ARGS...): runs a program of the folder under Wine there, with no input unless
# INPUT is set; leaves its status in `rc`, its standard output in `out`, its errors in `err`.
function(wine)
  set(in /dev/null)
  if(INPUT)
    set(in ${INPUT})
  endif()
  execute_process(COMMAND ${WINE} ${alone}/${ARGN} WORKING_DIRECTORY ${alone} INPUT_FILE ${in}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(rc "${rc}" PARENT_SCOPE)
  set(out "${out}" PARENT_SCOPE)
  set(err "${err}" PARENT_SCOPE)
endfunction()
function(wine_ok)
  wine(${ARGN})
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " cmd "${ARGN}")
    message(FATAL_ERROR "under Wine: ${cmd} failed (${rc}):\n${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()
function(same_files a b what)
  file(SHA256 ${a} ha)
  file(SHA256 ${b} hb)
  if(NOT ha STREQUAL hb)
    message(FATAL_ERROR "${what}: Windows wrote ${a}, Linux ${b}: they differ")
  endif()
endfunction()

# A digest host run under Wine on a DLL (loaded by module name) and natively on the Linux
# library: one digest.
function(same_digest what host dll native_host native_lib)
  wine_ok(${host} ${dll})
  string(STRIP "${out}" win)
  run(${native_host} ${native_lib})
  string(STRIP "${out}" native)
  message(STATUS "${what}: native ${native}, Windows ${win}")
  if(NOT win STREQUAL native)
    message(FATAL_ERROR "${dll} under Wine gives ${what} ${win}, the native library ${native}")
  endif()
endfunction()

same_digest(digest host_digest.exe Quorvel.dll ${NATIVE_DIGEST} ${NATIVE_LIB})
# The engine's fixed fits (tests/engine/fit_digest.c).
same_digest("fit digest" fit_digest.exe quorvel_fit.dll ${NATIVE_FIT_DIGEST} ${NATIVE_FIT_LIB})

# Every SIMD path of this CPU (tests/paths_digest.cpp): the library's lfdr and posterior kernels
# and the engine's exponential and density loops. One digest per kernel family on every path,
# and the same paths and the same kernels chosen for a long series, natively and on Windows.
wine_ok(paths_digest.exe)
string(REPLACE "\r" "" win "${out}")
string(STRIP "${win}" win)
run(${NATIVE_PATHS})
string(STRIP "${out}" native)
string(REPLACE "\n" ", " shown "${win}")
message(STATUS "SIMD paths under Wine: ${shown}")
if(NOT win STREQUAL native)
  message(FATAL_ERROR "the paths' digests differ between Linux and Windows:\nLinux\n${native}\nWindows\n${win}")
endif()
string(REPLACE "\n" ";" lines "${win}")
foreach(family lfdr gamma exp density)
  set(seen)
  foreach(line IN LISTS lines)
    if(line MATCHES "^${family} [a-z0-9]+ ([0-9a-f]+)$")
      list(APPEND seen ${CMAKE_MATCH_1})
    endif()
  endforeach()
  list(LENGTH seen paths)
  list(REMOVE_DUPLICATES seen)
  list(LENGTH seen distinct)
  if(paths LESS 1 OR NOT distinct EQUAL 1)
    message(FATAL_ERROR "the ${family} paths give different bits:\n${win}")
  endif()
endforeach()

# quorvel-lfdr against the Linux program: standard output is compared as bytes, so a "\r\n"
# from a text-mode stream would fail here.
set(linux ${WORK}/linux)
file(REMOVE_RECURSE ${linux})
file(MAKE_DIRECTORY ${linux})
function(linux_ok)
  execute_process(COMMAND ${NATIVE_LFDR} ${ARGN} WORKING_DIRECTORY ${linux} INPUT_FILE /dev/null
    RESULT_VARIABLE rc OUTPUT_FILE ${linux}/stdout ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the Linux quorvel-lfdr failed (${rc}):\n${err}")
  endif()
endfunction()
function(compare_stdout what)
  file(WRITE ${alone}/stdout "${out}")
  same_files(${alone}/stdout ${linux}/stdout "${what}, standard output")
endfunction()

# The bundled example, with its parameters and plot.
set(example --example --quiet --params example.json --plot example.svg)
wine_ok(quorvel-lfdr.exe ${example})
linux_ok(${example})
compare_stdout("--example")
same_files(${alone}/example.json ${linux}/example.json "--example --params")
same_files(${alone}/example.svg ${linux}/example.svg "--example --plot")

# A small gzipped table of two series (snp,chrom,pos,z), rows of the two interleaved and out of
# position order. z: a sum of 12 uniforms on [0, 1) less 6 from a 31-bit LCG, in thousandths,
# with a block of signal steps in each series.
set(csv "snp,chrom,pos,z\n")
set(x 20261222)
foreach(i RANGE 1 600)
  math(EXPR series "(${i} % 2) + 1")
  math(EXPR pos "(${i} * 7919) % 1000003")
  set(sum -6000)
  foreach(k RANGE 1 12)
    math(EXPR x "(1103515245 * ${x} + 12345) % 2147483648")
    math(EXPR sum "${sum} + (${x} / 65536) % 1000")
  endforeach()
  if((i GREATER 200 AND i LESS 260) OR (i GREATER 450 AND i LESS 480))
    math(EXPR sum "${sum} + 3200")
  endif()
  set(sign "")
  if(sum LESS 0)
    set(sign "-")
    math(EXPR sum "-(${sum})")
  endif()
  math(EXPR whole "${sum} / 1000")
  math(EXPR frac "${sum} % 1000 + 1000")
  string(SUBSTRING "${frac}" 1 3 frac)
  string(APPEND csv "rs${i},chr${series},${pos},${sign}${whole}.${frac}\n")
endforeach()
file(WRITE ${WORK}/table.csv "${csv}")
file(REMOVE ${WORK}/table.csv.gz)
file(ARCHIVE_CREATE OUTPUT ${WORK}/table.csv.gz PATHS ${WORK}/table.csv FORMAT raw COMPRESSION GZip)
file(COPY ${WORK}/table.csv.gz DESTINATION ${alone})
file(COPY ${WORK}/table.csv.gz DESTINATION ${linux})

set(table --series chrom --position pos --keep snp,pos --quiet)
# From the file, with its parameters.
wine_ok(quorvel-lfdr.exe table.csv.gz ${table} --params table.json)
linux_ok(table.csv.gz ${table} --params table.json)
compare_stdout("the two-series table")
same_files(${alone}/table.json ${linux}/table.json "the two-series table, --params")
# From standard input (binary: the gzip bytes unchanged), on one thread.
set(INPUT ${alone}/table.csv.gz)
wine_ok(quorvel-lfdr.exe - ${table} --threads 1)
unset(INPUT)
compare_stdout("the two-series table from standard input, one thread")
# Written gzipped. zlib writes the system it runs on into each member's header (byte 9: 3 Unix,
# 10 Windows; the writer makes one member per block); the rest of the stream must be the same.
wine_ok(quorvel-lfdr.exe table.csv.gz ${table} --output table-out.csv.gz)
linux_ok(table.csv.gz ${table} --output table-out.csv.gz)
file(READ ${alone}/table-out.csv.gz w HEX)
file(READ ${linux}/table-out.csv.gz l HEX)
set(header "1f8b0800([0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f])0a") # ID1 ID2 CM FLG, MTIME and XFL, OS
string(REGEX REPLACE "${header}" "1f8b0800\\103" w "${w}")
if(NOT w STREQUAL l OR w STREQUAL "")
  message(FATAL_ERROR "--output .gz: the Windows gzip stream differs from the Linux one")
endif()

# z-values from summary statistics: p-values from 0.9999 down to 5e-324 in every decade, with
# signed effects, odds ratios and standard errors (the same 31-bit LCG), through every source of
# z-values; the z column (the engine's quantile and log, which must not be the system's) and the
# fit of it, byte for byte.
set(csv "P,BETA,OR,SE\n5e-324,-0.25,0.8,0.1\n1e-323,0.5,1.25,0.2\n2.2250738585072014e-308,-1,0.5,0.3\n1,-0.1,0.9,0.4\n")
foreach(i RANGE 1 1500)
  math(EXPR x "(1103515245 * ${x} + 12345) % 2147483648")
  math(EXPR exponent "(${x} / 65536) % 320 + 1")
  math(EXPR lead "(${x} / 256) % 9 + 1")
  math(EXPR frac "(${x} / 4096) % 1000 + 1000")
  string(SUBSTRING "${frac}" 1 3 frac)
  math(EXPR side "(${x} / 1024) % 2")
  set(sign "")
  if(side)
    set(sign "-")
  endif()
  string(APPEND csv "${lead}.${frac}e-${exponent},${sign}0.${frac}1,${side}.${frac}7,0.${frac}3\n")
endforeach()
file(WRITE ${alone}/assoc.csv "${csv}")
file(WRITE ${linux}/assoc.csv "${csv}")
foreach(source "--p;P;--sign;BETA" "--p;P;--or;OR" "--beta;BETA;--se;SE" "--or;OR;--se;SE")
  wine_ok(quorvel-lfdr.exe assoc.csv ${source} --quiet --max-iter 20)
  linux_ok(assoc.csv ${source} --quiet --max-iter 20)
  string(REPLACE ";" " " shown "${source}")
  compare_stdout("z-values from ${shown}")
endforeach()

# An output that names the input (also through its second link) is refused before anything is
# written; --output FILE.GZ writes gzip as FILE.gz does.
file(CREATE_LINK ${alone}/table.csv.gz ${alone}/table-twin.csv.gz)
foreach(args "--output;table.csv.gz" "--params;table-twin.csv.gz")
  wine(quorvel-lfdr.exe table.csv.gz ${table} ${args})
  if(NOT rc EQUAL 2 OR NOT err MATCHES "would overwrite the input file")
    message(FATAL_ERROR "the input named as an output (${args}): status ${rc} (expected 2), message:\n${err}")
  endif()
endforeach()
same_files(${alone}/table.csv.gz ${WORK}/table.csv.gz "the input, after it was refused as an output")
wine_ok(quorvel-lfdr.exe table.csv.gz ${table} --output table-upper.CSV.GZ)
same_files(${alone}/table-upper.CSV.GZ ${alone}/table-out.csv.gz "--output FILE.GZ")

# A read-only target, with one link or two, is refused before the input is read (the input's
# bad line 3 would be status 2).
file(WRITE ${alone}/bad.csv "z\n1.5\nx\n")
file(WRITE ${alone}/readonly.csv "earlier results\n")
file(WRITE ${alone}/readonly-linked.csv "earlier results\n")
file(CREATE_LINK ${alone}/readonly-linked.csv ${alone}/readonly-twin.csv)
file(CHMOD ${alone}/readonly.csv ${alone}/readonly-linked.csv PERMISSIONS OWNER_READ GROUP_READ WORLD_READ)
foreach(target readonly.csv readonly-linked.csv)
  wine(quorvel-lfdr.exe bad.csv --output ${target})
  if(NOT rc EQUAL 1 OR NOT err MATCHES "${target}: the file is read-only")
    message(FATAL_ERROR "a read-only --output ${target}: status ${rc} (expected 1), message:\n${err}")
  endif()
endforeach()
file(CHMOD ${alone}/readonly.csv ${alone}/readonly-linked.csv PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# An existing output is replaced whole, one with a second hard link is written in place, so
# that both names show the new table, and a symbolic link stays a link to the new file; no
# temporary file is left beside them.
file(WRITE ${alone}/replaced.csv "earlier results\n")
file(WRITE ${alone}/linked.csv "earlier results\n")
file(CREATE_LINK ${alone}/linked.csv ${alone}/second-name.csv)
file(WRITE ${alone}/real.csv "earlier results\n")
file(CREATE_LINK real.csv ${alone}/symlink.csv SYMBOLIC)
wine_ok(quorvel-lfdr.exe table.csv.gz ${table} --output replaced.csv)
wine_ok(quorvel-lfdr.exe table.csv.gz ${table} --output linked.csv)
wine_ok(quorvel-lfdr.exe table.csv.gz ${table} --output symlink.csv)
linux_ok(table.csv.gz ${table})
same_files(${alone}/replaced.csv ${linux}/stdout "--output over an existing file")
same_files(${alone}/linked.csv ${linux}/stdout "--output over a file with two links")
same_files(${alone}/second-name.csv ${linux}/stdout "--output over a file with two links, its other name")
same_files(${alone}/real.csv ${linux}/stdout "--output through a symbolic link")
if(NOT IS_SYMLINK ${alone}/symlink.csv)
  message(FATAL_ERROR "--output through a symbolic link replaced the link")
endif()
# A name outside every ANSI code page: the program's manifest makes its command line UTF-8.
configure_file(${WORK}/table.csv.gz "${alone}/tablé-Δ.csv.gz" COPYONLY)
wine_ok(quorvel-lfdr.exe "tablé-Δ.csv.gz" ${table} --output "résultat-Δ.csv")
same_files("${alone}/résultat-Δ.csv" ${linux}/stdout "input and output named in UTF-8")
file(GLOB left ${alone}/.qv-*)
if(left)
  message(FATAL_ERROR "temporary files left after successful runs: ${left}")
endif()

# Failures: exit status, the file named, the existing output untouched.
wine(quorvel-lfdr.exe no-such-table.csv ${table} --output replaced.csv)
if(NOT rc EQUAL 2 OR NOT err MATCHES "no-such-table\\.csv")
  message(FATAL_ERROR "a missing input: status ${rc} (expected 2), message:\n${err}")
endif()
wine(quorvel-lfdr.exe --example --quiet --output no-such-folder/out.csv)
if(NOT rc EQUAL 1 OR NOT err MATCHES "no-such-folder/out\\.csv")
  message(FATAL_ERROR "an output in a missing folder: status ${rc} (expected 1), message:\n${err}")
endif()
# mingw's getopt_long reports a value on a flag as it reports a missing value.
wine(quorvel-lfdr.exe --example --quiet=no --output replaced.csv)
if(NOT rc EQUAL 2 OR NOT err MATCHES "--quiet takes no value")
  message(FATAL_ERROR "--quiet=no: status ${rc} (expected 2), message:\n${err}")
endif()
foreach(pair "linked.csv;second-name.csv" "symlink.csv;real.csv")
  list(GET pair 0 a)
  list(GET pair 1 b)
  wine(quorvel-lfdr.exe table.csv.gz ${table} --output ${a} --params ${b})
  if(NOT rc EQUAL 2 OR NOT err MATCHES "name the same file")
    message(FATAL_ERROR "--output ${a} --params ${b}: status ${rc} (expected 2), message:\n${err}")
  endif()
endforeach()
same_files(${alone}/replaced.csv ${linux}/stdout "--output after failed runs")
same_files(${alone}/linked.csv ${linux}/stdout "--output after failed runs")

# Ctrl-C while the temporary output exists, an output held open by another program, and Ctrl-C
# and full disks staged in the middle of the commit.
file(MAKE_DIRECTORY ${alone}/faults)
wine(windows_faults.exe quorvel-lfdr.exe faults)
string(STRIP "${out}" out)
string(REGEX REPLACE "\r?\n" "; " shown "${out}")
message(STATUS "${shown}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "faults under Wine:\n${out}\n${err}")
endif()
