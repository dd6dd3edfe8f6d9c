# Three sentences read by a person (the librivox recordings of pocketsphinx-testdata), joined with
# pauses of 0.35 s, through `tavik-desktop-tool session` with the system recogniser and translation
# to Spanish: three captions, each a sentence with a translation of its own, carrying the words read.
set(recordings /usr/share/pocketsphinx/test/data/librivox)
set(names sense_and_sensibility_01_austen_64kb-0880 sense_and_sensibility_01_austen_64kb-0890
          sense_and_sensibility_01_austen_64kb-0930)
file(MAKE_DIRECTORY ${WORK})
set(parts)
foreach(name IN LISTS names)
  if(NOT EXISTS ${recordings}/${name}.wav)
    message(STATUS "pocketsphinx-testdata is not installed")
    return()
  endif()
  execute_process(COMMAND sox ${recordings}/${name}.wav ${WORK}/${name}.wav pad 0 0.35 RESULT_VARIABLE padded)
  if(NOT padded EQUAL 0)
    message(FATAL_ERROR "sox failed: ${padded}")
  endif()
  list(APPEND parts ${WORK}/${name}.wav)
endforeach()
execute_process(COMMAND sox ${parts} ${WORK}/read.wav pad 0 1 RESULT_VARIABLE joined)
if(NOT joined EQUAL 0)
  message(FATAL_ERROR "sox failed: ${joined}")
endif()
file(WRITE ${WORK}/session.json [=[
{"source":"file","backend":"apple-speech","locale":"en-US","candidates":[],"translation":"apple",
 "target":"es","diarization":false,"allLanguages":false,"lidDebug":false,"lidAssistance":false,
 "chunkMilliseconds":560,"twoPass":true,"appleSpeechFastResults":true,"contextSentences":3,
 "historySeconds":30,"commitDelaySeconds":6.0,"lidProbability":0.85,"lidConfirmations":2,
 "allowAppleAssetDownload":false}
]=])
execute_process(COMMAND ${TOOL} session --config ${WORK}/session.json --file ${WORK}/read.wav
                RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors TIMEOUT 120)
message(STATUS "${output}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "session failed (${status}): ${errors}")
endif()
string(REGEX MATCHALL "\ncaption [A-Z][^\n]*\\.\ntranslation [^\n]*[a-z]" sentences "\n${output}")
string(REGEX MATCHALL "\ncaption " captions "\n${output}")
list(LENGTH sentences translated)
list(LENGTH captions count)
if(NOT count EQUAL 3 OR NOT translated EQUAL 3)
  message(FATAL_ERROR "expected three captions, each a sentence with a translation, got ${count} captions, ${translated} such")
endif()
foreach(words "young man" "cold hearted and rather selfish" "made amiable himself")
  if(NOT output MATCHES "\ncaption [^\n]*${words}")
    message(FATAL_ERROR "no caption carries '${words}'")
  endif()
endforeach()
