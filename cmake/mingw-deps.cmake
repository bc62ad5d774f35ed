# Libraries for the mingw cross build of quorvel-lfdr. zlib: Debian's libz-mingw-w64-dev, its
# static libz.a, so that the program needs no zlib1.dll beside it. nlohmann-json is header-only:
# the host's Debian header, copied into the build tree, because putting the host's /usr/include
# on a cross compiler's search path would shadow the mingw C headers.
if(NOT ZLIB_LIBRARY)
  find_library(QUORVEL_MINGW_ZLIB NAMES libz.a)
  if(NOT QUORVEL_MINGW_ZLIB)
    message(FATAL_ERROR "no static zlib for mingw (libz.a): install Debian's libz-mingw-w64-dev")
  endif()
  set(ZLIB_LIBRARY ${QUORVEL_MINGW_ZLIB} CACHE FILEPATH "zlib for the Windows build (static)")
endif()

if(NOT nlohmann_json_DIR)
  find_path(QUORVEL_HOST_NLOHMANN nlohmann/json.hpp PATHS /usr/include /usr/local/include
            NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  if(NOT QUORVEL_HOST_NLOHMANN)
    message(FATAL_ERROR "no nlohmann/json.hpp: install Debian's nlohmann-json3-dev")
  endif()
  # The version macros: in detail/abi_macros.hpp since 3.11, in json.hpp before.
  set(v)
  foreach(f detail/abi_macros.hpp json.hpp)
    if(NOT v AND EXISTS ${QUORVEL_HOST_NLOHMANN}/nlohmann/${f})
      file(STRINGS ${QUORVEL_HOST_NLOHMANN}/nlohmann/${f} v
           REGEX "#define NLOHMANN_JSON_VERSION_(MAJOR|MINOR|PATCH) +[0-9]+")
    endif()
  endforeach()
  string(REGEX REPLACE ".*MAJOR +([0-9]+).*MINOR +([0-9]+).*PATCH +([0-9]+).*" "\\1.\\2.\\3" v "${v}")
  if(NOT v MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+$")
    message(FATAL_ERROR "cannot read the version of ${QUORVEL_HOST_NLOHMANN}/nlohmann/json.hpp")
  endif()
  set(dir ${PROJECT_BINARY_DIR}/mingw-deps/nlohmann_json)
  file(REMOVE_RECURSE ${dir})
  file(COPY ${QUORVEL_HOST_NLOHMANN}/nlohmann DESTINATION ${dir}/include)
  file(WRITE ${dir}/nlohmann_jsonConfig.cmake
"# nlohmann-json ${v}, header-only, copied from the host for the cross build.
if(NOT TARGET nlohmann_json::nlohmann_json)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES \"${dir}/include\")
endif()
")
  include(CMakePackageConfigHelpers)
  write_basic_package_version_file(${dir}/nlohmann_jsonConfigVersion.cmake VERSION ${v}
    COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
  set(nlohmann_json_DIR ${dir} CACHE PATH "nlohmann-json for the Windows build (host header)")
endif()
