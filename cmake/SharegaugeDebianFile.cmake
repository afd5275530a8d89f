# Run by `cmake -P` at build time: writes a file of the Debian packages
# gzipped as Debian wants it (-9, no name or time in the header).
#   MAN_PAGE_OF=PROGRAM: the program's manual page, made from its --help and
#     --version by help2man, dated by the commit (SOURCE_DATE_EPOCH), so that
#     the page is the same bytes for one commit whenever it is built
#   INPUT=FILE: that file
#   OUTPUT=FILE.gz, SOURCE_DIR=the source tree
if(DEFINED MAN_PAGE_OF)
  include(${CMAKE_CURRENT_LIST_DIR}/SharegaugeCommitTime.cmake)
  execute_process(
    COMMAND help2man --no-info --section=1 "--name=${MAN_PAGE_NAME}" "${MAN_PAGE_OF}"
    COMMAND gzip -9n
    OUTPUT_FILE "${OUTPUT}" RESULTS_VARIABLE results)
else()
  execute_process(COMMAND gzip -9nc "${INPUT}" OUTPUT_FILE "${OUTPUT}" RESULTS_VARIABLE results)
endif()
foreach(result IN LISTS results)
  if(NOT result EQUAL 0)
    file(REMOVE "${OUTPUT}")
    message(FATAL_ERROR "making ${OUTPUT} failed: ${results}")
  endif()
endforeach()
