# Run by `cmake -P` at build time: writes a file of the Debian packages
# gzipped as Debian wants it (-9, no name or time in the header).
#   MAN_PAGE_OF=PROGRAM [EMULATOR=COMMAND]: the program's manual page, run
#     through EMULATOR where given (a cross build), made from its --help and
#     --version by help2man, dated by the commit (SOURCE_DATE_EPOCH), so that
#     the page is the same bytes for one commit whenever it is built
#   INPUT=FILE: that file
#   OUTPUT=FILE.gz, SOURCE_DIR=the source tree
if(DEFINED MAN_PAGE_OF)
  include(${CMAKE_CURRENT_LIST_DIR}/SharegaugeCommitTime.cmake)
  if(EMULATOR)
    # help2man names the page after the program it runs: a script of the
    # same name runs the program under the emulator.
    get_filename_component(name "${MAN_PAGE_OF}" NAME)
    get_filename_component(folder "${OUTPUT}" DIRECTORY)
    set(wrapper "${folder}/emulated/${name}")
    file(WRITE "${wrapper}" "#!/bin/sh\nexec ${EMULATOR} '${MAN_PAGE_OF}' \"$@\"\n")
    file(CHMOD "${wrapper}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
      WORLD_READ WORLD_EXECUTE)
    set(MAN_PAGE_OF "${wrapper}")
  endif()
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
