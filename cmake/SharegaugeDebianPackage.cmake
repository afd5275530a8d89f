# `cpack -G DEB` on the linux build: sharegauge_<version>_amd64.deb with the
# library, header, CMake package, sharegauge.pc, sharegauge-watch, and the
# systemd service that feeds node_exporter's textfile collector. The service
# files are a component of their own that only the package installs, so that
# `cmake --install --prefix` never writes into /etc.
set(sharegauge_packaging ${PROJECT_SOURCE_DIR}/packaging/debian)
install(FILES ${sharegauge_packaging}/sharegauge-watch.service
  DESTINATION lib/systemd/system COMPONENT service EXCLUDE_FROM_ALL)
install(FILES ${sharegauge_packaging}/sharegauge-watch.default
  DESTINATION /etc/default RENAME sharegauge-watch COMPONENT service EXCLUDE_FROM_ALL)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/sharegauge COMPONENT service EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME sharegauge)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Sharegauge developers <sharegauge@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # sharegauge_<version>_amd64.deb
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)  # depends on what it links, found by dpkg-shlibdeps
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${sharegauge_packaging}/postinst ${sharegauge_packaging}/prerm
  ${sharegauge_packaging}/postrm ${sharegauge_packaging}/triggers ${sharegauge_packaging}/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# One package with every component, the service's included.
get_cmake_property(CPACK_COMPONENTS_ALL COMPONENTS)
list(APPEND CPACK_COMPONENTS_ALL service)
list(REMOVE_DUPLICATES CPACK_COMPONENTS_ALL)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
include(CPack)
