# Six English sentences spoken by espeak-ng, trimmed to their sound and joined with the short pauses
# of 0.4 s that people leave between sentences, through `tavik-desktop-tool session` with the system
# recogniser and translation to Spanish: every sentence becomes a caption of its own with a
# translation of its own.
include(${CMAKE_CURRENT_LIST_DIR}/SessionRun.cmake)
file(MAKE_DIRECTORY ${WORK})
set(sentences "The weather is nice today." "I would like a cup of coffee." "Please call the office tomorrow morning."
              "The train leaves from the north station." "We will meet again next week." "Thank you all for coming tonight.")
set(parts)
set(index 0)
foreach(sentence IN LISTS sentences)
  math(EXPR index "${index} + 1")
  run_tool(espeak-ng -s 140 -w ${WORK}/spoken-${index}.wav "${sentence}")
  # Leading and trailing silence off, then the pause after the sentence.
  run_tool(sox ${WORK}/spoken-${index}.wav -r 16000 ${WORK}/sentence-${index}.wav
           silence 1 0.01 0.1% reverse silence 1 0.01 0.1% reverse pad 0 0.4)
  list(APPEND parts ${WORK}/sentence-${index}.wav)
endforeach()
run_tool(sox ${parts} ${WORK}/paragraph.wav pad 0.5 1)
run_session(${WORK}/paragraph.wav)
expect_captions(6 "\ncaption [^\n]*\ntranslation [^\n]*[a-z]" "with a translation")
