# Runs the caption replay on a fixture and compares its output with the expected messages.
# Arguments: TOOL, INPUT, EXPECTED, OUTPUT.
execute_process(COMMAND ${TOOL} captions replay ${INPUT} --language keys
                OUTPUT_FILE ${OUTPUT} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "tavik-desktop-tool exited with ${status}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${OUTPUT} ${EXPECTED} RESULT_VARIABLE different)
if(different)
  message(FATAL_ERROR "replay output ${OUTPUT} differs from ${EXPECTED}")
endif()
