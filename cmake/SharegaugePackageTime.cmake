# Packages made from one commit are the same bytes: cpack stamps their entries
# with SOURCE_DATE_EPOCH, which is the time of the commit checked out when
# cpack runs, unless the caller set it (or the source is no git checkout).
file(WRITE ${PROJECT_BINARY_DIR}/SharegaugeCPackOptions.cmake
  "if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})\n"
  "  execute_process(COMMAND git log -1 --format=%ct WORKING_DIRECTORY \"${PROJECT_SOURCE_DIR}\"\n"
  "    OUTPUT_VARIABLE commit_time OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)\n"
  "  if(commit_time MATCHES \"^[0-9]+$\")\n"
  "    set(ENV{SOURCE_DATE_EPOCH} \${commit_time})\n"
  "  endif()\n"
  "endif()\n")
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/SharegaugeCPackOptions.cmake)
