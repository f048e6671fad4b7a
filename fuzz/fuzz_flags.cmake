# Compiler flags of the libFuzzer build (`make fuzz`, clang 16): every
# library is instrumented for coverage and the sanitizers; the fuzzer
# engine itself links only into the fuzz targets (fuzz/CMakeLists.txt).
if(NOT VELKOR_FUZZ)
  return()
endif()
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "VELKOR_FUZZ needs clang (libFuzzer); the compiler is ${CMAKE_CXX_COMPILER_ID}")
endif()
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                    -fno-omit-frame-pointer -gline-tables-only
                    -fsanitize-ignorelist=${CMAKE_CURRENT_LIST_DIR}/ubsan_ignorelist.txt)
add_link_options(-fsanitize=address,undefined)
# ccache hashes the command line, not the list's content: the list's digest
# as a definition makes a changed list recompile everything it applies to.
file(SHA1 ${CMAKE_CURRENT_LIST_DIR}/ubsan_ignorelist.txt velkor_ignorelist_sha1)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/ubsan_ignorelist.txt)
add_compile_definitions(VELKOR_UBSAN_IGNORELIST_SHA1=${velkor_ignorelist_sha1})
