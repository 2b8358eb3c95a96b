# Adds every immediate subdirectory of DIR that has a CMakeLists.txt.
function(orvek_add_module_dirs dir)
  file(GLOB children LIST_DIRECTORIES true "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*")
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY "${child}" AND EXISTS "${child}/CMakeLists.txt")
      add_subdirectory("${child}")
    endif()
  endforeach()
endfunction()

# Heavy headers compiled once and reused by every target that opts in.
function(orvek_use_pch target)
  if(ORVEK_PCH AND TARGET orvek_pch)
    target_link_libraries(${target} PRIVATE orvek_pch_deps)
    target_precompile_headers(${target} REUSE_FROM orvek_pch)
  endif()
endfunction()

# Test programs get a main that exits 77 when a case skipped and none failed (see its file).
if(ORVEK_TESTS AND NOT TARGET orvek_gtest_main)
  add_library(orvek_gtest_main STATIC ${CMAKE_CURRENT_LIST_DIR}/gtestmain/main.cpp)
  target_link_libraries(orvek_gtest_main PUBLIC GTest::gmock GTest::gtest)
endif()
set(ORVEK_GTEST_SUITES_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/gtest_suites.cmake)
option(ORVEK_TEST_PER_CASE "Register every test case as its own ctest entry (one process per case)" OFF)

# orvek_test(NAME name SOURCES ... LIBS ... [LABELS unit|system] [TIMEOUT s] [PER_CASE])
# One GoogleTest executable. A unit program is registered as one ctest entry per test suite, named
# program:Suite, running the suite's cases in one process: under the sanitizers a process costs
# far more to start and end than most cases take. A system program (and one marked PER_CASE, whose
# cases need a process each) gets one entry per case, named Suite.Case, as does every program
# with ORVEK_TEST_PER_CASE. TIMEOUT bounds one case. Either way the entries carry the label.
function(orvek_test)
  cmake_parse_arguments(T "PER_CASE" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT ORVEK_TESTS)
    return()
  endif()
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} orvek_gtest_main)
  orvek_use_pch(${T_NAME})
  set(test_env "")
  if(ORVEK_TSAN)
    # Asio reference counts that ThreadSanitizer misreads; see the file for the frames.
    set(test_env "TSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/support/tsan_suppressions.txt")
  endif()
  if(T_PER_CASE OR ORVEK_TEST_PER_CASE OR "system" IN_LIST T_LABELS)
    # A case that calls GTEST_SKIP (a system test without root) is reported as skipped, not passed.
    gtest_discover_tests(${T_NAME}
      PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT} ENVIRONMENT "${test_env}"
                 SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]"
      DISCOVERY_TIMEOUT 60)
    return()
  endif()
  # As gtest_discover_tests does: list the suites once the program links, and let ctest read
  # the list only if it exists (a program not built yet shows as NOT_BUILT).
  set(suites_file "${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_suites.cmake")
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_include.cmake")
  add_custom_command(TARGET ${T_NAME} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -D "NAME=${T_NAME}" -D "PROGRAM=$<TARGET_FILE:${T_NAME}>" -D "OUTPUT=${suites_file}"
            -D "WORKDIR=${CMAKE_CURRENT_BINARY_DIR}" -D "LABELS=${T_LABELS}" -D "TIMEOUT=${T_TIMEOUT}"
            -D "ENVIRONMENT=${test_env}" -P ${ORVEK_GTEST_SUITES_SCRIPT}
    BYPRODUCTS ${suites_file}
    VERBATIM)
  file(WRITE ${include_file}
    "if(EXISTS \"${suites_file}\")\n"
    "  include(\"${suites_file}\")\n"
    "else()\n"
    "  add_test(${T_NAME}_NOT_BUILT ${T_NAME}_NOT_BUILT)\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

# orvek_bench(NAME name SOURCES ... LIBS ...): a Google Benchmark program, ctest label bench.
function(orvek_bench)
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS;ARGS" ${ARGN})
  if(NOT ORVEK_BENCH)
    return()
  endif()
  add_executable(${B_NAME} ${B_SOURCES})
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark)
  add_test(NAME ${B_NAME} COMMAND ${B_NAME} ${B_ARGS})
  set_tests_properties(${B_NAME} PROPERTIES LABELS bench)
endfunction()

# orvek_fuzz(NAME name SOURCES ... LIBS ... [SMOKE_RUNS n] [CORPUS dir])
# With ORVEK_FUZZ (clang) the target links libFuzzer, and the fuzz build makes only such targets
# and their libraries (LIBS should be the parser's own library, never the daemon's network code).
# Otherwise it links a small driver that replays the seed corpus and a bounded run of mutated
# inputs, registered as a unit test.
# The test build caps every smoke run at ORVEK_FUZZ_SMOKE_RUNS mutated inputs (every seed file
# still runs first); the fuzz preset is the place for long runs.
set(ORVEK_FUZZ_SMOKE_RUNS 2000 CACHE STRING "Most mutated inputs a fuzz smoke test runs after its seeds")
function(orvek_fuzz)
  cmake_parse_arguments(F "" "NAME;SMOKE_RUNS;CORPUS" "SOURCES;LIBS" ${ARGN})
  if(NOT F_SMOKE_RUNS OR F_SMOKE_RUNS GREATER ORVEK_FUZZ_SMOKE_RUNS)
    set(F_SMOKE_RUNS ${ORVEK_FUZZ_SMOKE_RUNS})
  endif()
  add_executable(${F_NAME} ${F_SOURCES})
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
  set_property(GLOBAL APPEND PROPERTY ORVEK_FUZZ_TARGETS ${F_NAME})
  if(ORVEK_FUZZ)
    target_compile_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
    target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  else()
    target_link_libraries(${F_NAME} PRIVATE orvek_fuzz_driver)
    set(corpus_args)
    if(F_CORPUS)
      set(corpus_args "${F_CORPUS}")
    endif()
    add_test(NAME ${F_NAME}_smoke COMMAND ${F_NAME} -runs=${F_SMOKE_RUNS} ${corpus_args})
    set_tests_properties(${F_NAME}_smoke PROPERTIES LABELS unit TIMEOUT 300)
  endif()
endfunction()
