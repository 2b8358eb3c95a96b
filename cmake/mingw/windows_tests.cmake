# Test programs of hatchway's parts, built for Windows and run under wine by ctest
# (scripts/windows-test). Only suites that need nothing of Linux are here; the Linux build keeps
# running all of them natively.

# GoogleTest from Debian's source package, built for the target without the warnings-as-errors
# set for the project's own code.
get_directory_property(project_options COMPILE_OPTIONS)
set_directory_properties(PROPERTIES COMPILE_OPTIONS "")
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
set_directory_properties(PROPERTIES COMPILE_OPTIONS "${project_options}")

enable_testing()
find_program(ORVEK_WINE NAMES wine wine64 REQUIRED)
set(ORVEK_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix CACHE PATH "wine prefix of the Windows test runs")
set(CMAKE_CROSSCOMPILING_EMULATOR ${ORVEK_WINE})

add_library(win_gtest_main STATIC ${CMAKE_SOURCE_DIR}/cmake/gtestmain/main.cpp)
target_link_libraries(win_gtest_main PUBLIC gmock gtest)

add_library(win_test_support STATIC)
foreach(f tls_cert fake_http_server fake_ws_peer ws_forwarder)
  target_sources(win_test_support PRIVATE ${CMAKE_SOURCE_DIR}/tests/support/${f}.cpp)
endforeach()
target_link_libraries(win_test_support PUBLIC pkg_net win_gtest_main)

function(orvek_windows_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;ARGS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} win_gtest_main)
  add_test(NAME ${name} COMMAND ${name} ${T_ARGS})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS windows TIMEOUT ${T_TIMEOUT} SKIP_RETURN_CODE 77
    ENVIRONMENT "WINEPREFIX=${ORVEK_WINEPREFIX};WINEDEBUG=-all")
endfunction()

set(kit ${CMAKE_SOURCE_DIR}/pkg/kit/tests)
orvek_windows_test(hatchway_kit_test
  SOURCES ${kit}/banner_test.cpp ${kit}/flags_test.cpp ${kit}/hexdump_test.cpp ${kit}/rate_limit_test.cpp
          ${kit}/texttable_test.cpp ${kit}/utf8_test.cpp
  LIBS pkg_kit
  # A death test: the framework starts the program again for it, which under wine now and then
  # ends with status 1 before the case runs. The Linux suite keeps running it.
  ARGS --gtest_filter=-LogFlags.LogDirReceivesTheLines)

set(rt ${CMAKE_SOURCE_DIR}/pkg/riveduda/tests)
orvek_embed_files(OUTPUT ${CMAKE_BINARY_DIR}/web_fixture_data.cpp DIR ${rt}/web_fixture
                  FUNCTION FixtureAssets NAMESPACE pkg::riveduda::testing HEADER pkg/riveduda/web_assets.h
                  TYPE WebAsset)
orvek_windows_test(hatchway_riveduda_test
  SOURCES ${rt}/config_test.cpp ${rt}/client_test.cpp ${rt}/inventory_test.cpp ${rt}/fake_controller.cpp
          ${rt}/devices_test.cpp ${rt}/bridge_test.cpp ${rt}/api_codec_test.cpp ${rt}/web_assets_test.cpp ${rt}/ui_server_test.cpp
          ${rt}/listener_test.cpp ${CMAKE_SOURCE_DIR}/pkg/net/tests/system_roots_test.cpp
          ${CMAKE_BINARY_DIR}/web_fixture_data.cpp
  LIBS pkg_riveduda win_test_support)
# The fixture pages are compiled in; the test reads the web directory only to compare.
target_compile_definitions(hatchway_riveduda_test PRIVATE
  RIVEDUDA_WEB_FIXTURE="${rt}/web_fixture" RIVEDUDA_WEB_DIR="${CMAKE_SOURCE_DIR}/web")
