# orvek_embed_files(OUTPUT <file.cpp> DIR <dir> FUNCTION <name> NAMESPACE <ns> HEADER <include>
#                   TYPE <struct>)
# Generates, at build time, a C++ source that holds every file below DIR as a byte array with
# its content type, and defines `std::span<const TYPE> NAMESPACE::FUNCTION()` over them (sorted
# by path). TYPE is an aggregate {path, content_type, bytes, size} declared in HEADER. Files and
# directories whose names start with a dot are left out. The source is made again when a file
# changes; an added or removed file is noticed at the next build (the listing is re-checked).
set(ORVEK_EMBED_FILES_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_files_gen.cmake)

function(orvek_embed_files)
  cmake_parse_arguments(E "" "OUTPUT;DIR;FUNCTION;NAMESPACE;HEADER;TYPE" "" ${ARGN})
  foreach(arg OUTPUT DIR FUNCTION NAMESPACE HEADER TYPE)
    if(NOT E_${arg})
      message(FATAL_ERROR "orvek_embed_files: ${arg} is required")
    endif()
  endforeach()
  if(NOT IS_DIRECTORY "${E_DIR}")
    message(FATAL_ERROR "orvek_embed_files: ${E_DIR} is not a directory")
  endif()
  file(GLOB_RECURSE files LIST_DIRECTORIES false CONFIGURE_DEPENDS "${E_DIR}/*")
  add_custom_command(OUTPUT ${E_OUTPUT}
    COMMAND ${CMAKE_COMMAND} -D "DIR=${E_DIR}" -D "OUTPUT=${E_OUTPUT}" -D "FUNCTION=${E_FUNCTION}"
            -D "NAMESPACE=${E_NAMESPACE}" -D "HEADER=${E_HEADER}" -D "TYPE=${E_TYPE}"
            -P ${ORVEK_EMBED_FILES_SCRIPT}
    DEPENDS ${files} ${ORVEK_EMBED_FILES_SCRIPT}
    COMMENT "Embedding the files of ${E_DIR}"
    VERBATIM)
endfunction()
