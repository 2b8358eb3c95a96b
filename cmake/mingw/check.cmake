# Windows cross-compile check of hatchway: compiles the tool's sources (and the telnet filter it
# uses) for Windows so the code stays buildable for the desktops it is meant for. Objects only:
# nothing is linked, so no Windows program is built or shipped from here.
#
# The cross compiler sees its own headers, the repository, and one directory of links to the
# header trees the sources use. The build machine's /usr/include never is on the path: a header
# that exists only for Linux must fail here, not be picked up from the host.
if(NOT CMAKE_SYSTEM_NAME STREQUAL "Windows")
  message(FATAL_ERROR "ORVEK_MINGW_CHECK needs the mingw toolchain (cmake --preset mingw)")
endif()

set(host_include /usr/include)
set(check_include ${CMAKE_BINARY_DIR}/mingw-include)
file(MAKE_DIRECTORY ${check_include})
# Header-only use: Asio and Beast from Boost, nlohmann-json, yaml-cpp's declarations, and fmt
# (header-only mode) which the kit's logger formats with.
foreach(tree boost nlohmann yaml-cpp fmt)
  if(NOT IS_DIRECTORY ${host_include}/${tree})
    message(FATAL_ERROR "${host_include}/${tree} is missing: run scripts/setup")
  endif()
  file(CREATE_LINK ${host_include}/${tree} ${check_include}/${tree} SYMBOLIC)
endforeach()

include(cmake/buildinfo.cmake)

# Every source of the tool but the controller transport, which rests on pkg/net's compiled
# HTTP client and TLS, neither of which exists for Windows here. The glob picks up new files.
file(GLOB mingw_sources CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/pkg/riveduda/*.cpp
  ${CMAKE_SOURCE_DIR}/cmd/riveduda/*.cpp
  ${CMAKE_SOURCE_DIR}/pkg/telnetfsm/*.cpp)
list(FILTER mingw_sources EXCLUDE REGEX "/pkg/riveduda/http_transport\\.cpp$")
list(SORT mingw_sources)

# The web interface's files are compiled in from a source that a CMake step writes at build
# time; the same step runs here so that source is checked too.
if(EXISTS ${CMAKE_SOURCE_DIR}/cmake/embed_files.cmake AND IS_DIRECTORY ${CMAKE_SOURCE_DIR}/web)
  include(cmake/embed_files.cmake)
  orvek_embed_files(OUTPUT ${CMAKE_BINARY_DIR}/web_assets_data.cpp DIR ${CMAKE_SOURCE_DIR}/web
                    FUNCTION WebAssets NAMESPACE pkg::riveduda HEADER pkg/riveduda/web_assets.h
                    TYPE WebAsset)
  list(APPEND mingw_sources ${CMAKE_BINARY_DIR}/web_assets_data.cpp)
endif()

add_library(mingw_check OBJECT ${mingw_sources})
target_include_directories(mingw_check PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
target_include_directories(mingw_check SYSTEM PRIVATE ${check_include})
target_compile_definitions(mingw_check PRIVATE
  _WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX
  FMT_HEADER_ONLY BOOST_ASIO_NO_DEPRECATED)
target_compile_options(mingw_check PRIVATE
  -Wall -Wextra -Wpedantic -Wno-missing-field-initializers -Werror
  # GCC 12's false positives inside libstdc++ and Boost, as in the native build.
  -Wno-maybe-uninitialized -Wno-stringop-overflow -Wno-array-bounds -Wno-restrict
  -Wno-dangling-pointer)
# Asio's Windows code is big; a Windows object file outgrows COFF's default section count.
target_compile_options(mingw_check PRIVATE -Wa,-mbig-obj)
set_target_properties(mingw_check PROPERTIES UNITY_BUILD OFF)

find_program(ORVEK_CCACHE ccache)
if(ORVEK_CCACHE)
  set_target_properties(mingw_check PROPERTIES CXX_COMPILER_LAUNCHER ${ORVEK_CCACHE})
endif()

list(LENGTH mingw_sources n)
message(STATUS "mingw check: ${n} sources")
