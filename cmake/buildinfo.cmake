# Build information printed by every program's banner. The generated header changes only when
# what it says changes, so a configure that changes nothing rebuilds nothing.
execute_process(COMMAND git rev-parse --short=12 HEAD
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE ORVEK_BUILD_REVISION
  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT ORVEK_BUILD_REVISION)
  set(ORVEK_BUILD_REVISION "unknown")
endif()

# A new commit re-runs the configure step (so the revision above is never stale); nothing else
# in the repository's metadata does. HEAD names the branch; the branch's file names the commit.
execute_process(COMMAND git symbolic-ref -q HEAD
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE branch_ref
  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
foreach(ref HEAD ${branch_ref})
  execute_process(COMMAND git rev-parse --path-format=absolute --git-path ${ref}
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE ref_file
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(ref_file AND EXISTS "${ref_file}")
    set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${ref_file}")
  endif()
endforeach()

# The build time is taken at the first configure of a revision and kept until the revision
# changes: it says when this revision was first built here, and re-configuring the same sources
# does not touch the header (which would relink every program).
if(NOT ORVEK_BUILD_TIME_REVISION STREQUAL ORVEK_BUILD_REVISION OR NOT ORVEK_BUILD_TIME)
  string(TIMESTAMP now "%Y-%m-%dT%H:%M:%SZ" UTC)
  set(ORVEK_BUILD_TIME "${now}" CACHE INTERNAL "time of the first configure of this revision" FORCE)
  set(ORVEK_BUILD_TIME_REVISION "${ORVEK_BUILD_REVISION}" CACHE INTERNAL "revision ORVEK_BUILD_TIME belongs to" FORCE)
endif()

cmake_host_system_information(RESULT ORVEK_BUILD_HOST QUERY HOSTNAME)
set(ORVEK_BUILD_PLATFORM "${CMAKE_SYSTEM_NAME}/${CMAKE_SYSTEM_PROCESSOR}")
if(NOT ORVEK_BUILD_TAG)
  set(ORVEK_BUILD_TAG "${CMAKE_BUILD_TYPE}")
endif()
# configure_file leaves the file (and its time stamp) alone when the text is unchanged.
configure_file(${CMAKE_SOURCE_DIR}/cmake/buildinfo.h.in ${CMAKE_BINARY_DIR}/generated/orvek/buildinfo.h @ONLY)
