# Compiler flags shared by every target.
add_compile_options(-Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
if(ORVEK_WERROR)
  add_compile_options(-Werror)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC 12 reports false positives inside libstdc++ and Boost at -O2 with sanitizers.
  add_compile_options(-Wno-maybe-uninitialized -Wno-stringop-overflow -Wno-array-bounds
                      -Wno-restrict -Wno-dangling-pointer)
endif()

if(ORVEK_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # Debian 12's clang cannot emit the indirect-call type check into the split parts of a
    # coroutine ("Cannot represent a difference across sections"); the other checks stay.
    add_compile_options(-fno-sanitize=function)
  endif()
endif()
if(ORVEK_TSAN)
  # Asio's atomic_thread_fence is reported by -Wtsan although it is sound here.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  add_link_options(-fsanitize=thread)
endif()

# A fast linker when the machine has one.
include(CheckCXXSourceCompiles)
foreach(ld mold lld)
  set(CMAKE_REQUIRED_LINK_OPTIONS "-fuse-ld=${ld}")
  check_cxx_source_compiles("int main(){return 0;}" ORVEK_HAS_LD_${ld})
  unset(CMAKE_REQUIRED_LINK_OPTIONS)
  if(ORVEK_HAS_LD_${ld})
    add_link_options("-fuse-ld=${ld}")
    message(STATUS "Linking with ${ld}")
    break()
  endif()
endforeach()

# ccache, where the machine has it, makes rebuilds after a branch switch cheap; never required.
find_program(ORVEK_CCACHE ccache)
if(ORVEK_CCACHE AND NOT DEFINED CMAKE_CXX_COMPILER_LAUNCHER)
  # Without these sloppiness settings ccache refuses every file that includes the precompiled
  # header, and the targets that share it would never come from the cache.
  set(launcher env CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      ${ORVEK_CCACHE})
  set(CMAKE_C_COMPILER_LAUNCHER ${launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${launcher})
endif()
