# Installs the header, the library, a CMake package and a pkg-config file.
include(CMakePackageConfigHelpers)

set(SHAREGAUGE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Sharegauge)

install(TARGETS Sharegauge EXPORT SharegaugeTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_COMPONENT Development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT SharegaugeTargets
  NAMESPACE Sharegauge::
  DESTINATION ${SHAREGAUGE_CMAKE_DIR})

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
  DESTINATION ${SHAREGAUGE_CMAKE_DIR})

# Relative to the .pc file, so that an install moved or made with --prefix
# still points at itself.
file(RELATIVE_PATH SHAREGAUGE_PC_TO_PREFIX
  /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
configure_file(${PROJECT_SOURCE_DIR}/cmake/sharegauge.pc.in
  ${PROJECT_BINARY_DIR}/sharegauge.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/sharegauge.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
