# Runs the caption replay on a fixture and compares its output with the expected messages.
# Arguments: TOOL, INPUT, EXPECTED, OUTPUT. Then a directory as input, which is refused.
execute_process(COMMAND ${TOOL} captions replay ${INPUT} --language keys
                OUTPUT_FILE ${OUTPUT} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "tavik-desktop-tool exited with ${status}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${OUTPUT} ${EXPECTED} RESULT_VARIABLE different)
if(different)
  message(FATAL_ERROR "replay output ${OUTPUT} differs from ${EXPECTED}")
endif()

# A directory is no input: the tool fails and says so, as for a missing file.
get_filename_component(folder ${INPUT} DIRECTORY)
execute_process(COMMAND ${TOOL} captions replay ${folder}
                OUTPUT_VARIABLE printed ERROR_VARIABLE said RESULT_VARIABLE status)
if(status EQUAL 0 OR NOT printed STREQUAL "" OR NOT said MATCHES "cannot read .*: it is a directory")
  message(FATAL_ERROR "a directory as input gave ${status}, printed \"${printed}\", said \"${said}\"")
endif()
