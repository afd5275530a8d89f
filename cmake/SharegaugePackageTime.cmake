# Packages made from one commit are the same bytes: cpack stamps their entries
# with SOURCE_DATE_EPOCH, which is the commit's time unless the caller set it.
execute_process(COMMAND git log -1 --format=%ct
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
  OUTPUT_VARIABLE sharegauge_commit_time OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE sharegauge_git_failed ERROR_QUIET)
if(sharegauge_git_failed OR NOT sharegauge_commit_time MATCHES "^[0-9]+$")
  set(sharegauge_commit_time "")  # not a git checkout: the caller's SOURCE_DATE_EPOCH, if any
endif()
file(WRITE ${PROJECT_BINARY_DIR}/SharegaugeCPackOptions.cmake
  "if(NOT DEFINED ENV{SOURCE_DATE_EPOCH} AND NOT \"${sharegauge_commit_time}\" STREQUAL \"\")\n"
  "  set(ENV{SOURCE_DATE_EPOCH} ${sharegauge_commit_time})\n"
  "endif()\n")
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/SharegaugeCPackOptions.cmake)
