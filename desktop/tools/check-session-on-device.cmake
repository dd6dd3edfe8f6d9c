# Writes a small random recogniser of the shipped architecture into a model cache (TINY_RECOGNIZER),
# speaks two English sentences with espeak-ng and runs `tavik-desktop-tool session` over them with
# the on-device recogniser: the models load and warm, the file plays to its end and is captioned.
# What the random recogniser says is noise; that it says it is the point.
include(${CMAKE_CURRENT_LIST_DIR}/SessionRun.cmake)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
run_tool(${TINY_RECOGNIZER} ${WORK}/hub)
run_tool(espeak-ng -s 140 -w ${WORK}/speech.wav "The weather is nice today. I would like a cup of coffee.")
# The cache the tool reads, and no model installed for this user.
set(ENV{HF_HUB_CACHE} ${WORK}/hub)
set(ENV{XDG_DATA_HOME} ${WORK}/data)
run_session(${WORK}/speech.wav nemotron-0.6b)
foreach(expected "\ndiagnostic Models loaded: [^\n]*models=asr,voice-activity" "\ndiagnostic Models warmed: "
                 "\ncaption [^\n]*[a-zA-Z]")
  if(NOT "\n${OUTPUT}" MATCHES "${expected}")
    message(FATAL_ERROR "no line matching '${expected}' in the session's output")
  endif()
endforeach()
