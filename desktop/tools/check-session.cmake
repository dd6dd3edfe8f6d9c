# Speaks two English sentences with espeak-ng, runs `tavik-desktop-tool session` over them with the
# system recogniser and translation to Spanish, and checks that captions and translations came out.
file(MAKE_DIRECTORY ${WORK})
execute_process(COMMAND espeak-ng -s 140 -w ${WORK}/speech.wav
                        "The weather is nice today. I would like a cup of coffee."
                RESULT_VARIABLE spoken)
if(NOT spoken EQUAL 0)
  message(FATAL_ERROR "espeak-ng failed: ${spoken}")
endif()
file(WRITE ${WORK}/session.json [=[
{"source":"file","backend":"apple-speech","locale":"en-US","candidates":[],"translation":"apple",
 "target":"es","diarization":false,"allLanguages":false,"lidDebug":false,"lidAssistance":false,
 "chunkMilliseconds":560,"twoPass":true,"appleSpeechFastResults":true,"contextSentences":3,
 "historySeconds":30,"commitDelaySeconds":6.0,"lidProbability":0.85,"lidConfirmations":2,
 "allowAppleAssetDownload":false}
]=])
execute_process(COMMAND ${TOOL} session --config ${WORK}/session.json --file ${WORK}/speech.wav
                RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors TIMEOUT 120)
message(STATUS "${output}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "session failed (${status}): ${errors}")
endif()
foreach(expected "\ndiagnostic Apertium strategy=" "\ncaption [^\n]*[a-z]" "\ntranslation [^\n]*[a-z]")
  if(NOT "\n${output}" MATCHES "${expected}")
    message(FATAL_ERROR "no line matching '${expected}' in the session's output")
  endif()
endforeach()
if(NOT errors MATCHES "Tavik: Apertium strategy=")
  message(FATAL_ERROR "the diagnostic line did not reach standard error: ${errors}")
endif()
