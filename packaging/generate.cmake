# Runs PROGRAM with OPTION and keeps its standard output in OUTPUT; a failure
# or an empty output fails the build.
execute_process(COMMAND ${PROGRAM} ${OPTION}
  OUTPUT_FILE ${OUTPUT}.tmp RESULT_VARIABLE status ERROR_VARIABLE err)
file(SIZE ${OUTPUT}.tmp size)
if(NOT status EQUAL 0 OR size EQUAL 0)
  file(REMOVE ${OUTPUT}.tmp)
  message(FATAL_ERROR "${PROGRAM} ${OPTION} failed (${status}): ${err}")
endif()
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
