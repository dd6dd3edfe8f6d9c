# Speaks two English sentences with espeak-ng, runs `tavik-desktop-tool session` over them with the
# system recogniser and translation to Spanish, and checks that captions and translations came out.
include(${CMAKE_CURRENT_LIST_DIR}/SessionRun.cmake)
file(MAKE_DIRECTORY ${WORK})
run_tool(espeak-ng -s 140 -w ${WORK}/speech.wav "The weather is nice today. I would like a cup of coffee.")
run_session(${WORK}/speech.wav)
foreach(expected "\ndiagnostic Apertium strategy=" "\ncaption [^\n]*[a-z]" "\ntranslation [^\n]*[a-z]")
  if(NOT "\n${OUTPUT}" MATCHES "${expected}")
    message(FATAL_ERROR "no line matching '${expected}' in the session's output")
  endif()
endforeach()
if(NOT ERRORS MATCHES "Tavik: Apertium strategy=")
  message(FATAL_ERROR "the diagnostic line did not reach standard error: ${ERRORS}")
endif()
