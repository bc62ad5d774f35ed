# The version lives in CMakeLists.txt (project()); the libraries, the program, the Python
# package (setup.py reads it, quorvel.__version__ is the engine's) and the R package's configure
# take it from there. Two files must hold it as a literal: the R package's DESCRIPTION and the
# Windows program's manifest (major.minor.patch.0). This fails when either is left behind.
# Run as: cmake -DSRC=... -DVERSION=... -P versions.cmake
string(REGEX MATCH "^([0-9]+)\\.([0-9]+)\\.([0-9]+)$" _ "${VERSION}")
if(NOT CMAKE_MATCH_0)
  message(FATAL_ERROR "project version '${VERSION}' is not major.minor.patch")
endif()
set(manifest_want "${VERSION}.0")

file(STRINGS ${SRC}/r/DESCRIPTION description REGEX "^Version:")
string(REGEX REPLACE "^Version:[ \t]*" "" description "${description}")
file(STRINGS ${SRC}/apps/quorvel-lfdr.manifest manifest REGEX "<assemblyIdentity ")
string(REGEX REPLACE ".* version=\"([^\"]*)\".*" "\\1" manifest "${manifest}")

set(wrong)
if(NOT description STREQUAL VERSION)
  list(APPEND wrong "r/DESCRIPTION says Version: ${description}, not ${VERSION}")
endif()
if(NOT manifest STREQUAL manifest_want)
  list(APPEND wrong "apps/quorvel-lfdr.manifest says version=\"${manifest}\", not \"${manifest_want}\"")
endif()
if(wrong)
  string(REPLACE ";" "\n  " wrong "${wrong}")
  message(FATAL_ERROR "the project's version is ${VERSION} (CMakeLists.txt), but:\n  ${wrong}")
endif()
message(STATUS "r/DESCRIPTION and apps/quorvel-lfdr.manifest give the project's version ${VERSION}")
