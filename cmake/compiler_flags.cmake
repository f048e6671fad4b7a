# Flags every build gets, whichever compiler (GCC for the sanitizer and release
# builds, clang 16 for the Android NDK and Xcode, `make fuzz` and the clang
# check of `make test`).

if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
  # libstdc++ 12 declares std::expected only when __cpp_concepts is at least
  # 202002L; clang 16 compiles it but still reports 201907L.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L> -Wno-macro-redefined)
endif()

# Source paths the library records (std::source_location in diagnostics,
# __FILE__, debug information) are relative to the repository
# ("src/ffi/api/protocol_lock.cpp:63"): no build machine's directories ship.
add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=)
