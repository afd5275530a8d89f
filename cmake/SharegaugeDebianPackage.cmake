# `cpack -G DEB` on the linux build makes the packages a Debian reviewer
# expects, one per component:
#   libsharegauge1     the library (Runtime), with its shlibs, symbols and
#                      ldconfig trigger
#   libsharegauge-dev  header, .so link, CMake package, sharegauge.pc
#                      (Development)
#   sharegauge-watch   the program, its manual page, its bash completion and the systemd service
#                      that feeds node_exporter's textfile collector (watch)
#   python3-sharegauge the Python package, its module built for Debian's
#                      python3 (python), where that is built
#   sharegauge-collectd the collectd plugin, its manual page, its types file
#                      and an example configuration (collectd), where that is built
# each with its copyright and changelog, stripped, its debug symbols in a
# -dbgsym package. scripts/debian_packages.sh builds them with
# dpkg-buildflags' flags, as a Debian build would. The service's files are
# left out of `cmake --install`, so that an install into a prefix never
# writes into /etc.
set(sharegauge_packaging ${PROJECT_SOURCE_DIR}/packaging/debian)
set(sharegauge_debian_files ${PROJECT_BINARY_DIR}/debian)
set(sharegauge_packages libsharegauge1 libsharegauge-dev sharegauge-watch)
set(sharegauge_package_components Runtime Development watch)
if(TARGET sharegauge_python)
  list(APPEND sharegauge_packages python3-sharegauge)
  list(APPEND sharegauge_package_components python)
endif()
if(TARGET sharegauge_collectd)
  list(APPEND sharegauge_packages sharegauge-collectd)
  list(APPEND sharegauge_package_components collectd)
endif()

# The changelog gzipped once; each package carries it with the copyright.
add_custom_command(OUTPUT ${sharegauge_debian_files}/changelog.gz
  COMMAND ${CMAKE_COMMAND} -DINPUT=${sharegauge_packaging}/changelog
    -DOUTPUT=${sharegauge_debian_files}/changelog.gz -P ${PROJECT_SOURCE_DIR}/cmake/SharegaugeDebianFile.cmake
  DEPENDS ${sharegauge_packaging}/changelog ${PROJECT_SOURCE_DIR}/cmake/SharegaugeDebianFile.cmake
    ${PROJECT_SOURCE_DIR}/cmake/SharegaugeCommitTime.cmake)
set(sharegauge_debian_outputs ${sharegauge_debian_files}/changelog.gz)
foreach(package component IN ZIP_LISTS sharegauge_packages sharegauge_package_components)
  install(FILES ${sharegauge_packaging}/copyright ${sharegauge_debian_files}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

# A manual page, written in the tree with the version put in, gzipped as
# Debian wants it, into man SECTION of COMPONENT's package.
function(sharegauge_manual_page source section component)
  get_filename_component(name ${source} NAME)
  configure_file(${source} ${sharegauge_debian_files}/${name} @ONLY)
  set(page ${sharegauge_debian_files}/${name}.gz)
  add_custom_command(OUTPUT ${page}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${sharegauge_debian_files}/${name}
      -DOUTPUT=${page} -P ${PROJECT_SOURCE_DIR}/cmake/SharegaugeDebianFile.cmake
    DEPENDS ${sharegauge_debian_files}/${name} ${PROJECT_SOURCE_DIR}/cmake/SharegaugeDebianFile.cmake)
  set(sharegauge_debian_outputs ${sharegauge_debian_outputs} ${page} PARENT_SCOPE)
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${component} EXCLUDE_FROM_ALL)
endfunction()

if(SHAREGAUGE_BUILD_TOOLS)
  sharegauge_manual_page(${sharegauge_packaging}/sharegauge-watch/sharegauge-watch.1 1 watch)
  # Completion of its options, where bash-completion looks for it.
  install(FILES ${sharegauge_packaging}/sharegauge-watch/sharegauge-watch.bash-completion
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions RENAME sharegauge-watch
    COMPONENT watch EXCLUDE_FROM_ALL)
endif()
if(TARGET sharegauge_collectd)
  # The plugin's page, as collectd's own plugins have theirs.
  sharegauge_manual_page(${sharegauge_packaging}/sharegauge-collectd/collectd-sharegauge.5 5 collectd)
endif()
add_custom_target(sharegauge_debian_files ALL DEPENDS ${sharegauge_debian_outputs})

install(FILES ${sharegauge_packaging}/sharegauge-watch/sharegauge-watch.service
  DESTINATION lib/systemd/system COMPONENT watch EXCLUDE_FROM_ALL)
install(PROGRAMS ${sharegauge_packaging}/sharegauge-watch/node-exporter-link
  DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/sharegauge-watch COMPONENT watch EXCLUDE_FROM_ALL)
install(FILES ${sharegauge_packaging}/sharegauge-watch/sharegauge-watch.default
  DESTINATION /etc/default RENAME sharegauge-watch COMPONENT watch EXCLUDE_FROM_ALL)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/watch.md
  ${PROJECT_SOURCE_DIR}/docs/monitoring.md ${PROJECT_SOURCE_DIR}/docs/services.md
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/sharegauge-watch COMPONENT watch EXCLUDE_FROM_ALL)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/prometheus/sharegauge-alerts.yml
  ${PROJECT_SOURCE_DIR}/packaging/prometheus/sharegauge-node-filesystem.yml
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/sharegauge-watch/examples COMPONENT watch EXCLUDE_FROM_ALL)
# Icinga's CheckCommand, for a configuration to include after the ITL's plugins.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/icinga2/sharegauge-watch.conf
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/sharegauge-watch/icinga2 COMPONENT watch EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME sharegauge)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Sharegauge developers <sharegauge@example.org>")
# Each component's description is its own, first line the synopsis; none
# is prefixed with a summary of the project.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${sharegauge_package_components})
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
# cpack splits each binary's debug info into its -dbgsym package and strips
# it there; stripping it before (CPACK_STRIP_FILES) would leave nothing.
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# A cross build's packages are the target's: debian_packages.sh --arch names it.
set(SHAREGAUGE_DEBIAN_ARCHITECTURE "" CACHE STRING "Debian architecture of the packages (empty: this machine's)")
if(SHAREGAUGE_DEBIAN_ARCHITECTURE)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${SHAREGAUGE_DEBIAN_ARCHITECTURE})
endif()
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)  # each depends on what it links, found by dpkg-shlibdeps
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
foreach(package component IN ZIP_LISTS sharegauge_packages sharegauge_package_components)
  string(TOUPPER ${component} component)
  set(CPACK_DEBIAN_${component}_PACKAGE_NAME ${package})
  set(CPACK_DEBIAN_${component}_FILE_NAME DEB-DEFAULT)
endforeach()

set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "free space of network volumes, read without waiting on them
Sharegauge lets a monitoring host learn the free space of its network
drives and mounts (NFS, CIFS, sshfs and other FUSE filesystems). A
background poller asks the system for each registered path's free bytes
once a second; a read returns the latest reading at once and never waits,
however slow, unreachable or hung the share is.
.
This package holds the shared library, and the helper program that it
starts to query FUSE volumes, so that a hung FUSE request never holds a
thread of the host.")
# The library's own shlibs and symbols (the three functions of its C
# interface), and ldconfig run by trigger (scripts/debian_packages.sh takes
# out the maintainer scripts in which cpack calls it too). The shlibs file
# is written here: cpack's own would be asked of every package, and warns of
# each plugin (no soname) that it has none.
file(CONFIGURE OUTPUT ${sharegauge_debian_files}/shlibs
  CONTENT "lib${PROJECT_NAME} ${PROJECT_VERSION_MAJOR} libsharegauge1 (>= ${PROJECT_VERSION})\n")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${sharegauge_debian_files}/shlibs
  ${sharegauge_packaging}/libsharegauge1/symbols ${sharegauge_packaging}/libsharegauge1/triggers)

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS Runtime)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SHLIBDEPS OFF)
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION "free space of network volumes, read without waiting on them (development files)
Sharegauge lets a monitoring host learn the free space of its network
drives and mounts (NFS, CIFS, sshfs and other FUSE filesystems) without
ever waiting on a slow or hung share.
.
This package holds what building against the library needs: its C header,
the link to the shared library, a CMake package (find_package(Sharegauge))
and a pkg-config file (sharegauge).")

set(CPACK_DEBIAN_WATCH_PACKAGE_SECTION admin)
set(CPACK_COMPONENT_WATCH_DESCRIPTION "free space of network volumes for terminals, Prometheus and Nagios
sharegauge-watch follows the free space of network volumes (NFS, CIFS,
sshfs and other FUSE mounts) and never hangs on a hung share: it shows a
table or JSON, writes a textfile for node_exporter's textfile collector,
and judges that file as a Nagios or Icinga plugin.
.
This package also holds a systemd service that feeds node_exporter's
textfile collector, and example Prometheus alerting rules.")
set(CPACK_DEBIAN_WATCH_PACKAGE_SUGGESTS prometheus-node-exporter)
# The programs and modules that link the core in start the helper program
# that queries FUSE volumes, which the library's package installs.
set(CPACK_COMPONENT_WATCH_DEPENDS Runtime)
set(CPACK_COMPONENT_PYTHON_DEPENDS Runtime)
set(CPACK_COMPONENT_COLLECTD_DEPENDS Runtime)
set(CPACK_DEBIAN_WATCH_PACKAGE_CONTROL_EXTRA ${sharegauge_packaging}/sharegauge-watch/postinst
  ${sharegauge_packaging}/sharegauge-watch/prerm ${sharegauge_packaging}/sharegauge-watch/postrm
  ${sharegauge_packaging}/sharegauge-watch/triggers ${sharegauge_packaging}/sharegauge-watch/conffiles)

set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
# The module is built for one Python: Debian 12's 3.11.
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
  "python3 (>= ${SHAREGAUGE_PYTHON_VERSION}~), python3 (<< ${SHAREGAUGE_PYTHON_NEXT_VERSION})")
set(CPACK_COMPONENT_PYTHON_DESCRIPTION "disk_usage for Python that never hangs on a network share
The sharegauge package gives Python a drop-in for psutil.disk_usage and
shutil.disk_usage that never blocks past its timeout, however hung the
share is: a poller of the library asks the system for each path's usage
once a second, and a call returns the latest answer at once. It also
tells each path's state (ok, hung, failing, missing, denied, gone) and
offers the library's own functions as a context manager.
.
This package holds the Python 3 module, with the library compiled in.")
set(CPACK_DEBIAN_COLLECTD_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_COLLECTD_PACKAGE_DEPENDS collectd-core)
set(CPACK_DEBIAN_COLLECTD_PACKAGE_CONTROL_EXTRA ${sharegauge_packaging}/sharegauge-collectd/conffiles)
set(CPACK_COMPONENT_COLLECTD_DESCRIPTION "collectd plugin for the free space of network shares, never hanging
The sharegauge plugin dispatches what collectd's df plugin does for each
configured path (df_complex, df_inodes, percent_bytes), and the path's
state, from a poller that asks the system once a second: a hung NFS,
CIFS or sshfs share never holds a read thread or collectd's shutdown.
.
This package holds the plugin, its manual page collectd-sharegauge(5),
its types file, and an example configuration in
/etc/collectd/collectd.conf.d.")
include(CPack)
