# Helpers every component's CMakeLists.txt uses.
#
#   velkor_library(NAME [RECURSIVE] [DEPS targets...])  static library from the directory's *.cpp
#   velkor_test(NAME [RECURSIVE] [DEPS targets...])     GoogleTest executable from the directory's *.cpp
#   velkor_bench(NAME [DEPS targets...])                Google Benchmark executable
#
# Sources are globbed per directory: a subdirectory with its own
# CMakeLists.txt is a component of its own. RECURSIVE also takes the sources
# of subdirectories that have none (the engine groups its roads that way).

set(VELKOR_WARNINGS -Wall -Wextra -Wpedantic)
if(VELKOR_WERROR)
  list(APPEND VELKOR_WARNINGS -Werror)
endif()
set(VELKOR_VECTORS_DIR ${PROJECT_SOURCE_DIR}/tests/vectors)
set(VELKOR_TEST_SHARDS 4 CACHE STRING "CTest entries per test executable")

function(_velkor_sources out recursive)
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  if(recursive)
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
    file(GLOB_RECURSE nested_lists CONFIGURE_DEPENDS ${dir}/*/CMakeLists.txt)
    if(nested_lists)
      message(FATAL_ERROR "${dir} globs recursively and cannot hold components: ${nested_lists}")
    endif()
  else()
    file(GLOB sources CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
  endif()
  set(${out} ${sources} PARENT_SCOPE)
endfunction()

# UNITY_BATCH widens a target's unity batches (8 files by default): targets whose
# files all parse the same large headers build faster with fewer, larger units.
# VELKOR_UNITY_SCALE widens every target's batches by a factor: a build that only
# compiles (the clang check at -O0) spends most of its time parsing headers
# again in each unit; the sanitizer build and the clang check use 4.
set(VELKOR_UNITY_SCALE 1 CACHE STRING "Factor on every target's unity batch size")
# OFF compiles every source on its own, as a build from a plain CMake
# configure does when unity is switched off: the check that each source
# includes what it uses (`make includes`).
option(VELKOR_UNITY "Compile sources in unity batches" ON)
function(_velkor_unity target batch)
  if(NOT VELKOR_UNITY)
    return()
  endif()
  if(NOT batch)
    set(batch 8)
  endif()
  math(EXPR batch "${batch} * ${VELKOR_UNITY_SCALE}")
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${batch})
endfunction()

function(velkor_library name)
  cmake_parse_arguments(ARG "RECURSIVE" "UNITY_BATCH" "DEPS" ${ARGN})
  _velkor_sources(sources "${ARG_RECURSIVE}")
  if(sources)
    add_library(${name} STATIC ${sources})
    _velkor_unity(${name} "${ARG_UNITY_BATCH}")
    target_compile_options(${name} PRIVATE ${VELKOR_WARNINGS})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    set_property(GLOBAL APPEND PROPERTY VELKOR_STATIC_LIBRARIES ${name})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

function(velkor_test name)
  cmake_parse_arguments(ARG "RECURSIVE" "UNITY_BATCH" "DEPS" ${ARGN})
  _velkor_sources(sources "${ARG_RECURSIVE}")
  if(NOT sources)
    return()  # a component whose sources are not written yet
  endif()
  add_executable(${name} ${sources})
  _velkor_unity(${name} "${ARG_UNITY_BATCH}")
  target_compile_options(${name} PRIVATE ${VELKOR_WARNINGS})
  target_compile_definitions(${name} PRIVATE VELKOR_VECTORS_DIR="${VELKOR_VECTORS_DIR}")
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  # A few shards per executable rather than one process per test case: each
  # sanitizer process costs a tenth of a second to start and stop, more than
  # most test cases take.
  math(EXPR last_shard "${VELKOR_TEST_SHARDS} - 1")
  foreach(shard RANGE ${last_shard})
    add_test(NAME ${name}.${shard} COMMAND ${name} --gtest_brief=1)
    set_tests_properties(${name}.${shard} PROPERTIES
      ENVIRONMENT "GTEST_TOTAL_SHARDS=${VELKOR_TEST_SHARDS};GTEST_SHARD_INDEX=${shard}")
  endforeach()
endfunction()

function(velkor_bench name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  _velkor_sources(sources OFF)
  if(NOT sources)
    return()  # a component whose sources are not written yet
  endif()
  add_executable(${name} ${sources})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/bench)
  target_compile_options(${name} PRIVATE ${VELKOR_WARNINGS})
  target_compile_definitions(${name} PRIVATE VELKOR_VECTORS_DIR="${VELKOR_VECTORS_DIR}")
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark_main)
  add_dependencies(velkor_benchmarks ${name})
  if(VELKOR_SANITIZE)
    # Timings only mean something in the optimised build (`make bench`).
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL TRUE)
  endif()
endfunction()

# Turns off one warning for one source of the current directory where GCC 12
# reports a false positive from inside the standard library at -O2/-O3 (the
# sanitizer build, which fails on warnings, compiles at -Og and never sees
# them). The file then leaves its unity batch, so use it sparingly:
#   velkor_gcc12_false_positive(<file.cpp> <warning> "<why it cannot happen>")
function(velkor_gcc12_false_positive source warning reason)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13 AND NOT VELKOR_SANITIZE)
    set_property(SOURCE ${source} APPEND PROPERTY COMPILE_OPTIONS -Wno-${warning})
  endif()
endfunction()

# libvelkor.so: every static component, exporting only what the C interface
# declares (the export table adds its version script when it exists).
function(velkor_shared_library)
  get_property(libs GLOBAL PROPERTY VELKOR_STATIC_LIBRARIES)
  add_library(velkor SHARED ${PROJECT_SOURCE_DIR}/src/library_version.cpp)
  target_include_directories(velkor PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>)
  target_compile_options(velkor PRIVATE ${VELKOR_WARNINGS})
  if(libs)
    target_link_libraries(velkor PRIVATE -Wl,--whole-archive ${libs} -Wl,--no-whole-archive)
    foreach(lib IN LISTS libs)
      get_target_property(lib_deps ${lib} INTERFACE_LINK_LIBRARIES)
      if(lib_deps)
        target_link_libraries(velkor PRIVATE ${lib_deps})
      endif()
    endforeach()
  endif()
  set_target_properties(velkor PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
  get_property(version_script GLOBAL PROPERTY VELKOR_VERSION_SCRIPT)
  if(version_script)
    add_dependencies(velkor velkor_version_script)
    target_link_options(velkor PRIVATE -Wl,--version-script=${version_script})
    set_property(TARGET velkor APPEND PROPERTY LINK_DEPENDS ${version_script})
  endif()
endfunction()
