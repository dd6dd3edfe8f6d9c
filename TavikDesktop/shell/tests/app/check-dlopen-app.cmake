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
