# Opens the models page on its own (offscreen) over a model root holding a paused download, and
# checks the texts it shows and that it saved a screenshot and exited cleanly.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/root ${WORK}/settings ${WORK}/home)
file(WRITE ${WORK}/root/queue.json
     [=[[{"id":"ecapa","phase":"paused","completed":1500000,"total":3000000,"attempt":0}]]=])
# Nothing is queued to run, and the hosting service is a closed loopback port all the same.
file(WRITE ${WORK}/settings/models.hosting_address "http://127.0.0.1:9/")
execute_process(COMMAND ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen HOME=${WORK}/home
                        XDG_CACHE_HOME=${WORK}/home/cache XDG_DATA_HOME=${WORK}/home/data
                        XDG_CONFIG_HOME=${WORK}/home/config
                        ${TOOL} --root ${WORK}/root --settings ${WORK}/settings --language en
                        --quit-after-ms 1500 --print --screenshot ${WORK}/page.png
                RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors TIMEOUT 60)
message(STATUS "${output}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "tavik-models-page failed (${status}): ${errors}")
endif()
foreach(expected "\n\\[Downloads \\(1\\)\\]\n" "\nLID\n" "\nPaused\n" "\n1.5 MB / 3 MB\n"
                 "\nSpeech recognition · Not installed\n" "\nDownloaded models use 0 bytes\n")
  if(NOT "\n${output}" MATCHES "${expected}")
    message(FATAL_ERROR "the page shows no line matching '${expected}'")
  endif()
endforeach()
if(NOT EXISTS ${WORK}/page.png)
  message(FATAL_ERROR "no screenshot")
endif()
