# Runs a program the checks need (espeak-ng, sox); one that fails ends the check.
function(run_tool)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    list(GET ARGN 0 tool)
    message(FATAL_ERROR "${tool} failed: ${status}")
  endif()
endfunction()

# The settings of the checks' sessions, written to WORK/session.json: the file's audio in English,
# recognised by `backend` and translated to Spanish by `translation` ("none": not translated).
function(write_session_config backend translation)
  file(WRITE ${WORK}/session.json [=[
{"source":"file","backend":"@backend@","locale":"en-US","candidates":[],"translation":"@translation@",
 "target":"es","diarization":false,"allLanguages":false,"lidDebug":false,"lidAssistance":false,
 "chunkMilliseconds":560,"twoPass":true,"appleSpeechFastResults":true,"contextSentences":3,
 "historySeconds":30,"commitDelaySeconds":6.0,"lidProbability":0.85,"lidConfirmations":2,
 "allowAppleAssetDownload":false}
]=])
  configure_file(${WORK}/session.json ${WORK}/session.json @ONLY)
endfunction()

# The session the check scripts run: `tavik-desktop-tool session` (TOOL) over an audio file with the
# system recogniser (or the recogniser named by a second argument) and Apertium to Spanish, its
# settings written to WORK. Sets OUTPUT and ERRORS in the caller's scope; a session that fails ends
# the check.
function(run_session audio)
  set(backend apple-speech)
  if(ARGC GREATER 1)
    set(backend ${ARGV1})
  endif()
  write_session_config(${backend} apple)
  execute_process(COMMAND ${TOOL} session --config ${WORK}/session.json --file ${audio}
                  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors TIMEOUT 120)
  message(STATUS "${output}")
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "session failed (${status}): ${errors}")
  endif()
  set(OUTPUT "${output}" PARENT_SCOPE)
  set(ERRORS "${errors}" PARENT_SCOPE)
endfunction()

# Ends the check unless the session's OUTPUT holds `expected` captions, and as many caption lines with
# their translation line that the regular expression `pair` matches (`what` says so in the error).
function(expect_captions expected pair what)
  string(REGEX MATCHALL "${pair}" pairs "\n${OUTPUT}")
  string(REGEX MATCHALL "\ncaption " captions "\n${OUTPUT}")
  list(LENGTH pairs matched)
  list(LENGTH captions count)
  if(NOT count EQUAL expected OR NOT matched EQUAL expected)
    message(FATAL_ERROR "expected ${expected} captions, each ${what}, got ${count} captions, ${matched} such")
  endif()
endfunction()
