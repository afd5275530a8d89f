# Installs the header, the library, a CMake package and a pkg-config file.
include(CMakePackageConfigHelpers)

set(SHAREGAUGE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Sharegauge)

# Components: Runtime (what a program that uses it needs) and Development
# (what building against it needs), which the Debian packages split.
install(TARGETS Sharegauge EXPORT SharegaugeTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime NAMELINK_COMPONENT Development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT Development)
install(EXPORT SharegaugeTargets
  NAMESPACE Sharegauge::
  DESTINATION ${SHAREGAUGE_CMAKE_DIR} COMPONENT Development)

configure_package_config_file(
  ${PROJECT_SOURCE_DIR}/cmake/SharegaugeConfig.cmake.in
  ${PROJECT_BINARY_DIR}/SharegaugeConfig.cmake
  INSTALL_DESTINATION ${SHAREGAUGE_CMAKE_DIR})
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/SharegaugeConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/SharegaugeConfig.cmake
  ${PROJECT_BINARY_DIR}/SharegaugeConfigVersion.cmake
  DESTINATION ${SHAREGAUGE_CMAKE_DIR} COMPONENT Development)

# By default relative to the .pc file, so that an install moved or made with
# --prefix still points at itself. A distribution's package names its prefix,
# which pkg-config's sysroot handling expects.
option(SHAREGAUGE_RELOCATABLE_PKGCONFIG "sharegauge.pc finds its prefix from its own folder" ON)
if(SHAREGAUGE_RELOCATABLE_PKGCONFIG)
  file(RELATIVE_PATH sharegauge_pc_to_prefix /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
  set(SHAREGAUGE_PC_PREFIX "\${pcfiledir}/${sharegauge_pc_to_prefix}")
else()
  set(SHAREGAUGE_PC_PREFIX ${CMAKE_INSTALL_PREFIX})
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/sharegauge.pc.in
  ${PROJECT_BINARY_DIR}/sharegauge.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/sharegauge.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT Development)
