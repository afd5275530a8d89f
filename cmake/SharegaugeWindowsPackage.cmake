# The Windows release: an import library for MSVC's linker beside MinGW's,
# and `cpack` (ZIP) making Sharegauge-<version>-win64.zip of the install.

# Made from the .def of the exports (CMakeLists.txt writes it from the header). llvm-dlltool writes the short
# import format that MSVC's own tools write; mingw's dlltool is the fallback.
find_program(SHAREGAUGE_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14 x86_64-w64-mingw32-dlltool REQUIRED)
set(sharegauge_def ${PROJECT_BINARY_DIR}/sharegauge.def)
set(sharegauge_msvc_lib ${PROJECT_BINARY_DIR}/Sharegauge.lib)
if(SHAREGAUGE_DLLTOOL MATCHES "llvm-dlltool")
  set(dlltool_arguments -m i386:x86-64 -d ${sharegauge_def} -l ${sharegauge_msvc_lib})
else()
  set(dlltool_arguments -m i386:x86-64 -d ${sharegauge_def} -D Sharegauge.dll -l ${sharegauge_msvc_lib})
endif()
add_custom_command(OUTPUT ${sharegauge_msvc_lib}
  COMMAND ${SHAREGAUGE_DLLTOOL} ${dlltool_arguments}
  DEPENDS ${sharegauge_def}
  COMMENT "Making Sharegauge.lib, the import library for MSVC")
add_custom_target(sharegauge_msvc_import_library ALL DEPENDS ${sharegauge_msvc_lib})
install(FILES ${sharegauge_msvc_lib} DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION .)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME Sharegauge)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME Sharegauge-${PROJECT_VERSION}-win64)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)  # bin/, include/, lib/ at the archive's top
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
include(CPack)
