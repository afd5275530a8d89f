# The one source of the packages' timestamp: SOURCE_DATE_EPOCH is the time of
# the commit checked out in SOURCE_DIR, unless the caller set it (or the
# source is no git checkout). Included by the scripts that stamp files; run
# as `cmake -DSOURCE_DIR=DIR -DPRINT=ON -P` it prints the value, or nothing.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(COMMAND git log -1 --format=%ct WORKING_DIRECTORY "${SOURCE_DIR}"
    OUTPUT_VARIABLE sharegauge_commit_time OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(sharegauge_commit_time MATCHES "^[0-9]+$")
    set(ENV{SOURCE_DATE_EPOCH} ${sharegauge_commit_time})
  endif()
endif()
if(PRINT AND DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(COMMAND ${CMAKE_COMMAND} -E echo "$ENV{SOURCE_DATE_EPOCH}")
endif()
