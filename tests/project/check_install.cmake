# Installs the built library into a fresh prefix, then builds the example C
# host against that copy alone, once through pkg-config and once through
# find_package(Velkor), and runs both as built: the run path each recipe
# records finds the library, no LD_LIBRARY_PATH.
#
#   cmake -DBUILD_DIR=<build> -DSOURCE_DIR=<repo> -DWORK_DIR=<scratch> -DC_COMPILER=<cc>
#         [-DHOST_FLAGS=<flags the host needs, e.g. the sanitizers>] -P check_install.cmake

cmake_minimum_required(VERSION 3.25)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    string(JOIN " " command ${ARGN})
    message(FATAL_ERROR "${command} failed (${result}):\n${output}")
  endif()
  set(output "${output}" PARENT_SCOPE)
endfunction()

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

file(GLOB library_files RELATIVE ${prefix} ${prefix}/lib*/libvelkor.so*)
list(LENGTH library_files library_count)
if(NOT library_count EQUAL 3)
  message(FATAL_ERROR "expected libvelkor.so, its soname link and the versioned file, found: ${library_files}")
endif()
file(GLOB library_dir LIST_DIRECTORIES true ${prefix}/lib*)
unset(ENV{LD_LIBRARY_PATH})
separate_arguments(host_flags UNIX_COMMAND "${HOST_FLAGS}")
set(hello ${SOURCE_DIR}/examples/c_host/hello.c)

# pkg-config
set(ENV{PKG_CONFIG_PATH} ${library_dir}/pkgconfig)
run(pkg-config --cflags --libs velkor)
separate_arguments(pkg_flags UNIX_COMMAND "${output}")
run(pkg-config --variable=libdir velkor)
string(STRIP "${output}" pkg_libdir)
run(${C_COMPILER} ${host_flags} ${hello} ${pkg_flags} -Wl,-rpath,${pkg_libdir} -o ${WORK_DIR}/hello_pkg_config)
run(${WORK_DIR}/hello_pkg_config)
message(STATUS "pkg-config host: ${output}")

# find_package
run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/examples/c_host -B ${WORK_DIR}/cmake_host -G Ninja
    -DCMAKE_C_COMPILER=${C_COMPILER} "-DCMAKE_C_FLAGS=${HOST_FLAGS}" -DCMAKE_PREFIX_PATH=${prefix})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/cmake_host)
run(${WORK_DIR}/cmake_host/velkor_hello)
message(STATUS "find_package host: ${output}")
