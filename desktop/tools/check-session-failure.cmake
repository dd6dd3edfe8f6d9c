# A session over a file that breaks off (a FLAC file cut short) fails, and `tavik-desktop-tool
# session` prints the captions it had before it reports the failure.
include(${CMAKE_CURRENT_LIST_DIR}/SessionRun.cmake)
file(MAKE_DIRECTORY ${WORK})
run_tool(espeak-ng -s 140 -w ${WORK}/speech.wav
         "The weather is nice today. I would like a cup of coffee. Please call the office tomorrow morning.")
run_tool(sox ${WORK}/speech.wav ${WORK}/speech.flac)
file(SIZE ${WORK}/speech.flac size)
math(EXPR bytes "${size} * 7 / 10")
execute_process(COMMAND head -c ${bytes} ${WORK}/speech.flac OUTPUT_FILE ${WORK}/cut.flac RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "could not cut the file: ${status}")
endif()
file(WRITE ${WORK}/session.json [=[
{"source":"file","backend":"apple-speech","locale":"en-US","candidates":[],"translation":"none",
 "target":"es","diarization":false,"allLanguages":false,"lidDebug":false,"lidAssistance":false,
 "chunkMilliseconds":560,"twoPass":true,"appleSpeechFastResults":true,"contextSentences":3,
 "historySeconds":30,"commitDelaySeconds":6.0,"lidProbability":0.85,"lidConfirmations":2,
 "allowAppleAssetDownload":false}
]=])
execute_process(COMMAND ${TOOL} session --config ${WORK}/session.json --file ${WORK}/cut.flac
                RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors TIMEOUT 120)
message(STATUS "${output}")
if(status EQUAL 0)
  message(FATAL_ERROR "the session over a broken file did not fail")
endif()
if(NOT errors MATCHES "session: audio_file: ")
  message(FATAL_ERROR "the failure is not the file's: ${errors}")
endif()
if(NOT "\n${output}" MATCHES "\ncaption [^\n]*[a-z]")
  message(FATAL_ERROR "the captions before the failure were not printed")
endif()
