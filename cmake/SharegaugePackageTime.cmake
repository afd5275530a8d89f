# Packages made from one commit are the same bytes: cpack stamps their entries
# with SOURCE_DATE_EPOCH, which is the time of the commit checked out when
# cpack runs, unless the caller set it (or the source is no git checkout).
file(WRITE ${PROJECT_BINARY_DIR}/SharegaugeCPackOptions.cmake
  "set(SOURCE_DIR \"${PROJECT_SOURCE_DIR}\")\n"
  "include(\"${PROJECT_SOURCE_DIR}/cmake/SharegaugeCommitTime.cmake\")\n")
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/SharegaugeCPackOptions.cmake)
