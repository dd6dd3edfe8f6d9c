# Runs the dlopen stand-in application twice on the built library: start-up and shut-down alone,
# then a session over espeak-ng speech started with "--test-file", whose words must reach the
# captions. Settings live in a throw-away folder.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/config/tavik)
set(ENV{XDG_CONFIG_HOME} ${WORK}/config)
set(ENV{QT_QPA_PLATFORM} offscreen)

execute_process(COMMAND ${APP} ${LIBRARY} RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors TIMEOUT 60)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "start-up and shut-down failed (${status}):\n${output}\n${errors}")
endif()
execute_process(COMMAND ${APP} ${LIBRARY} --sigterm RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors TIMEOUT 60)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "SIGTERM did not lead to one quit message (${status}):\n${output}\n${errors}")
endif()

execute_process(COMMAND espeak-ng -s 140 -w ${WORK}/speech.wav
                        "The weather is nice today. I would like a cup of coffee."
                RESULT_VARIABLE spoken)
if(NOT spoken EQUAL 0)
  message(FATAL_ERROR "espeak-ng failed: ${spoken}")
endif()
file(WRITE ${WORK}/config/tavik/preferences.v1 [=[
{"configuration":{"source":"file","backend":"apple-speech","locale":"en-US","candidates":[],"translation":"none",
 "target":"es","diarization":false,"allLanguages":false,"lidDebug":false,"lidAssistance":false,
 "chunkMilliseconds":560,"twoPass":true,"appleSpeechFastResults":true,"contextSentences":3,
 "historySeconds":30,"commitDelaySeconds":6.0,"lidProbability":0.85,"lidConfirmations":2,
 "allowAppleAssetDownload":false},"appearance":{"lingerSeconds":0},"cachePath":"]=] "${WORK}/models" [=["}
]=])
execute_process(COMMAND ${APP} ${LIBRARY} --expect weather --expect coffee --test-file ${WORK}/speech.wav
                RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors TIMEOUT 150)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the session over speech failed (${status}):\n${output}\n${errors}")
endif()
message(STATUS "${output}")

# The same session on an X server: the overlay window's placement, reveal, input region and save.
file(REMOVE ${WORK}/config/tavik/subtitle.position.v1)
set(ENV{QT_QPA_PLATFORM} xcb)
execute_process(COMMAND xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp"
                        ${APP} ${LIBRARY} --gui --expect weather --test-file ${WORK}/speech.wav
                RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors TIMEOUT 150)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the window checks under Xvfb failed (${status}):\n${output}\n${errors}")
endif()

# A short caption benchmark: the report "native.json" beside the input, one sample per message.
set(ENV{QT_QPA_PLATFORM} offscreen)
execute_process(COMMAND ${CMAKE_COMMAND} -DOUT=${WORK}/benchmark/input.json -DFRAMES=100 -DDURATION_MS=1000 -DHISTORY=200
                        -P ${CMAKE_CURRENT_LIST_DIR}/make-benchmark-input.cmake)
set(ENV{TAVIK_CAPTION_BENCHMARK} ${WORK}/benchmark/input.json)
execute_process(COMMAND ${APP} ${LIBRARY} --benchmark-ms 1500
                RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors TIMEOUT 60)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the benchmark run failed (${status}):\n${output}\n${errors}")
endif()
file(READ ${WORK}/benchmark/native.json report)
string(JSON samples LENGTH "${report}" publish_including_app_decode_us)
string(JSON note GET "${report}" note)
if(samples LESS 10 OR NOT note STREQUAL "Synthetic snapshots; no capture or inference")
  message(FATAL_ERROR "unexpected report: ${report}")
endif()

# An oversized input stops the process before anything runs.
file(WRITE ${WORK}/benchmark/big.json "{}")
execute_process(COMMAND ${CMAKE_COMMAND} -E env TAVIK_CAPTION_BENCHMARK=${WORK}/benchmark/big.json truncate -s 33554433 ${WORK}/benchmark/big.json)
set(ENV{TAVIK_CAPTION_BENCHMARK} ${WORK}/benchmark/big.json)
execute_process(COMMAND ${APP} ${LIBRARY} RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors TIMEOUT 60)
if(status EQUAL 0 OR NOT errors MATCHES "Invalid caption benchmark: [^\n]*too large")
  message(FATAL_ERROR "an oversized benchmark input did not stop the process (${status}): ${errors}")
endif()
unset(ENV{TAVIK_CAPTION_BENCHMARK})
