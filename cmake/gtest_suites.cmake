# Run after a test program links (cmake -P): lists its cases and writes OUTPUT, a ctest file with
# one entry per test suite, named NAME:Suite, which runs the suite's cases in one process
# (--gtest_filter=Suite.*); the program's name keeps a suite name two programs share apart.
#   NAME     the program's target      PROGRAM  the test program       OUTPUT  the file to write
#   WORKDIR  its working directory     LABELS   ctest labels           TIMEOUT seconds per case
#   ENVIRONMENT  name=value list for the cases
# An entry's timeout is the per-case bound plus a share per further case (GROUP_CASE_TIMEOUT s);
# its COST is its case count, so on a first run (no timings yet) the large suites start first.
cmake_minimum_required(VERSION 3.25)

set(GROUP_CASE_TIMEOUT 10)
set(SKIP_CODE 77)  # as cmake/gtestmain/main.cpp

execute_process(COMMAND "${PROGRAM}" --gtest_list_tests
  WORKING_DIRECTORY "${WORKDIR}" TIMEOUT 60
  OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --gtest_list_tests failed (${rc}):\n${listing}\n${errors}")
endif()

# Parameter and type comments ("  # GetParam() = ...") may hold any text, ';' included: drop them
# before the listing becomes a CMake list. Names themselves never hold '#' or ';'.
string(REGEX REPLACE "[ ]*#[^\n]*" "" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")

set(suites "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ ].*)\\.$")
    set(suite "${CMAKE_MATCH_1}")
    list(APPEND suites "${suite}")
    set("cases_${suite}" 0)
    set("enabled_${suite}" 0)
  elseif(line MATCHES "^  ([^ ]+)$" AND DEFINED suite)
    math(EXPR "cases_${suite}" "${cases_${suite}} + 1")
    if(NOT suite MATCHES "(^|/)DISABLED_" AND NOT CMAKE_MATCH_1 MATCHES "^DISABLED_")
      math(EXPR "enabled_${suite}" "${enabled_${suite}} + 1")
    endif()
  endif()
endforeach()

string(REPLACE ";" "\\;" env_escaped "${ENVIRONMENT}")
string(REPLACE ";" "\\;" labels_escaped "${LABELS}")
set(text "# Written by cmake/gtest_suites.cmake from ${PROGRAM} --gtest_list_tests\n")
foreach(suite IN LISTS suites)
  set(n "${enabled_${suite}}")
  set(entry "${NAME}:${suite}")
  string(APPEND text "add_test([==[${entry}]==] [==[${PROGRAM}]==] [==[--gtest_filter=${suite}.*]==])\n")
  if(n EQUAL 0)
    string(APPEND text "set_tests_properties([==[${entry}]==] PROPERTIES DISABLED TRUE LABELS \"${labels_escaped}\")\n")
    continue()
  endif()
  math(EXPR timeout "${TIMEOUT} + (${n} - 1) * ${GROUP_CASE_TIMEOUT}")
  string(APPEND text "set_tests_properties([==[${entry}]==] PROPERTIES LABELS \"${labels_escaped}\""
         " TIMEOUT ${timeout} COST ${n} SKIP_RETURN_CODE ${SKIP_CODE}"
         " WORKING_DIRECTORY [==[${WORKDIR}]==] ENVIRONMENT \"${env_escaped}\")\n")
endforeach()
file(WRITE "${OUTPUT}" "${text}")
