# hatchway.exe for 64-bit Windows and the test programs of the parts it is made of, cross-built
# with mingw-w64 and linked statically (the program runs from a copied .exe, nothing to install).
#
# Libraries Debian ships only for Linux (OpenSSL, curl, yaml-cpp) come from scripts/windows-deps,
# which builds them from Debian's source packages; the header-only ones (Boost, nlohmann-json,
# fmt, spdlog) are the build machine's, seen through one directory of links so that nothing else
# of its /usr/include is on the path: a header that exists only for Linux must fail here.
if(NOT CMAKE_SYSTEM_NAME STREQUAL "Windows")
  message(FATAL_ERROR "ORVEK_WINDOWS needs the mingw toolchain (cmake --preset windows)")
endif()

set(ORVEK_MINGW_DEPS "" CACHE STRING "install prefixes of OpenSSL, curl and yaml-cpp for Windows (scripts/windows-deps)")
if(NOT ORVEK_MINGW_DEPS)
  message(FATAL_ERROR "ORVEK_MINGW_DEPS is empty: build with scripts/windows")
endif()
foreach(lib ssl crypto curl yaml-cpp)
  # Looked up afresh each time: a new pin is a new prefix.
  unset(ORVEK_MINGW_LIB_${lib} CACHE)
  find_library(ORVEK_MINGW_LIB_${lib} NAMES lib${lib}.a PATHS ${ORVEK_MINGW_DEPS} PATH_SUFFIXES lib
               NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
endforeach()
set(dep_includes "")
foreach(prefix ${ORVEK_MINGW_DEPS})
  list(APPEND dep_includes ${prefix}/include)
endforeach()

set(host_include /usr/include)
set(win_include ${CMAKE_BINARY_DIR}/mingw-include)
file(MAKE_DIRECTORY ${win_include})
foreach(tree boost nlohmann fmt spdlog)
  if(NOT IS_DIRECTORY ${host_include}/${tree})
    message(FATAL_ERROR "${host_include}/${tree} is missing: run scripts/setup")
  endif()
  file(CREATE_LINK ${host_include}/${tree} ${win_include}/${tree} SYMBOLIC)
endforeach()

enable_language(RC)
include(cmake/buildinfo.cmake)

add_compile_options(-Wall -Wextra -Wpedantic -Wno-missing-field-initializers -Werror
  # GCC 12's false positives inside libstdc++ and Boost, as in the native build.
  -Wno-maybe-uninitialized -Wno-stringop-overflow -Wno-array-bounds -Wno-restrict
  -Wno-dangling-pointer
  # Asio's Windows code is big; an object file outgrows COFF's default section count.
  -Wa,-mbig-obj)
add_compile_definitions(_WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)
option(ORVEK_TESTS "Build the Windows test programs" ON)
# No DLLs of the compiler's runtime next to the program; no symbol tables in it.
add_link_options(-static -static-libgcc -static-libstdc++ -s)
include_directories(${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
include_directories(SYSTEM ${win_include} ${dep_includes})
# As in the Linux build: the sources of each library and test program are compiled in batches,
# so Boost and the other heavy headers are parsed once per batch rather than once per file.
set(CMAKE_UNITY_BUILD ON)
set(CMAKE_UNITY_BUILD_BATCH_SIZE 8)
add_compile_options(-Wno-subobject-linkage)
find_program(ORVEK_CCACHE ccache)
if(ORVEK_CCACHE)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${ORVEK_CCACHE})
endif()

# Third-party pieces, header-only or compiled here once.
add_library(win_thirdparty INTERFACE)
target_compile_definitions(win_thirdparty INTERFACE FMT_HEADER_ONLY SPDLOG_FMT_EXTERNAL
  BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION BOOST_ASIO_NO_DEPRECATED
  BOOST_URL_NO_LIB CURL_STATICLIB)
target_link_libraries(win_thirdparty INTERFACE
  ${ORVEK_MINGW_LIB_yaml-cpp} ${ORVEK_MINGW_LIB_curl} ${ORVEK_MINGW_LIB_ssl} ${ORVEK_MINGW_LIB_crypto}
  ws2_32 mswsock crypt32 bcrypt advapi32 user32 iphlpapi)
# Asio, Asio SSL, Beast and Boost.URL, compiled once for everything here.
add_library(orvek_asio STATIC ${CMAKE_SOURCE_DIR}/cmake/asio/asio_src.cpp
                              ${CMAKE_CURRENT_LIST_DIR}/boost_url_src.cpp)
target_link_libraries(orvek_asio PUBLIC win_thirdparty)

add_library(pkg_kit STATIC)
foreach(f log flags banner hexdump rate_limit texttable text_template spawn)
  target_sources(pkg_kit PRIVATE ${CMAKE_SOURCE_DIR}/pkg/kit/${f}.cpp)
endforeach()
target_link_libraries(pkg_kit PUBLIC orvek_asio)

add_library(pkg_response STATIC ${CMAKE_SOURCE_DIR}/pkg/response/response.cpp)
target_link_libraries(pkg_response PUBLIC pkg_kit)

add_library(pkg_net STATIC)
foreach(f ws_frame request router logging_handler http_server websocket http_client
          async_http_client io_thread socket_file_windows system_roots_windows)
  target_sources(pkg_net PRIVATE ${CMAKE_SOURCE_DIR}/pkg/net/${f}.cpp)
endforeach()
target_link_libraries(pkg_net PUBLIC pkg_response pkg_kit)
# The server's coroutines are most of this library's compile time: on its own it runs beside the
# batch of the others.
set_source_files_properties(${CMAKE_SOURCE_DIR}/pkg/net/http_server.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)

add_library(pkg_telnetfsm STATIC ${CMAKE_SOURCE_DIR}/pkg/telnetfsm/telnetfsm.cpp)
target_link_libraries(pkg_telnetfsm PUBLIC pkg_kit)

set(riveduda ${CMAKE_SOURCE_DIR}/pkg/riveduda)
add_library(pkg_riveduda_core STATIC)
foreach(f config model riveduda inventory platform listener devices api_codec)
  target_sources(pkg_riveduda_core PRIVATE ${riveduda}/${f}.cpp)
endforeach()
target_link_libraries(pkg_riveduda_core PUBLIC pkg_kit)

include(cmake/embed_files.cmake)
orvek_embed_files(OUTPUT ${CMAKE_BINARY_DIR}/web_assets_data.cpp DIR ${CMAKE_SOURCE_DIR}/web
                  FUNCTION WebAssets NAMESPACE pkg::riveduda HEADER pkg/riveduda/web_assets.h
                  TYPE WebAsset)
add_library(pkg_riveduda_web STATIC ${riveduda}/web_assets.cpp ${CMAKE_BINARY_DIR}/web_assets_data.cpp)

add_library(pkg_riveduda STATIC)
foreach(f http_transport program bridge ui_server)
  target_sources(pkg_riveduda PRIVATE ${riveduda}/${f}.cpp)
endforeach()
target_link_libraries(pkg_riveduda PUBLIC pkg_riveduda_core pkg_riveduda_web pkg_net pkg_telnetfsm)

# The manifest makes UTF-8 the process's code page (Windows 10 1903 and later): arguments,
# environment, file names and the C runtime then carry UTF-8 as on Linux, so a password or a
# labs file name outside the local code page arrives intact.
add_executable(hatchway ${CMAKE_SOURCE_DIR}/cmd/riveduda/main.cpp ${CMAKE_CURRENT_LIST_DIR}/hatchway.rc)
target_link_libraries(hatchway PRIVATE pkg_riveduda)

if(ORVEK_TESTS)
  include(${CMAKE_CURRENT_LIST_DIR}/windows_tests.cmake)
endif()
