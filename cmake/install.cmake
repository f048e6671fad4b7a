# `cmake --install <build> --prefix <dir>`: libvelkor.so with its soname, the
# public header, a pkg-config file and a CMake package giving Velkor::velkor.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(VELKOR_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Velkor)

install(TARGETS velkor EXPORT VelkorTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/velkor/velkor.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/velkor)

install(EXPORT VelkorTargets NAMESPACE Velkor:: DESTINATION ${VELKOR_CMAKE_PACKAGE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/VelkorConfig.cmake.in
  ${PROJECT_BINARY_DIR}/VelkorConfig.cmake INSTALL_DESTINATION ${VELKOR_CMAKE_PACKAGE_DIR})
# Before 1.0 every minor release may change the C interface.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/VelkorConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/VelkorConfig.cmake ${PROJECT_BINARY_DIR}/VelkorConfigVersion.cmake
  DESTINATION ${VELKOR_CMAKE_PACKAGE_DIR})

# The file finds the prefix from its own place, so one build installs anywhere.
file(RELATIVE_PATH VELKOR_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" VELKOR_PC_TO_PREFIX "${VELKOR_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/velkor.pc.in ${PROJECT_BINARY_DIR}/velkor.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/velkor.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
