# Run by `cmake -P` at build time: writes a file of the Debian packages
# gzipped as Debian wants it (-9, no name or time in the header), so that
# it is the same bytes for one commit whenever it is built.
#   INPUT=FILE, OUTPUT=FILE.gz
execute_process(COMMAND gzip -9nc "${INPUT}" OUTPUT_FILE "${OUTPUT}" RESULTS_VARIABLE results)
foreach(result IN LISTS results)
  if(NOT result EQUAL 0)
    file(REMOVE "${OUTPUT}")
    message(FATAL_ERROR "making ${OUTPUT} failed: ${results}")
  endif()
endforeach()
