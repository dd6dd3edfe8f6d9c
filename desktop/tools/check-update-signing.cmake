# A key pair and a signed feed item from the tool; the updater's own test reads items back.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})

execute_process(COMMAND ${TOOL} update keygen ${WORK}/secret.key RESULT_VARIABLE status OUTPUT_VARIABLE public)
string(STRIP "${public}" public)
string(LENGTH "${public}" length)
if(NOT status EQUAL 0 OR NOT public MATCHES "^[A-Za-z0-9+/]+=$" OR NOT length EQUAL 44)
  message(FATAL_ERROR "keygen failed (${status}): ${public}")
endif()
execute_process(COMMAND stat -c %a ${WORK}/secret.key OUTPUT_VARIABLE mode OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT mode STREQUAL "600")
  message(FATAL_ERROR "the secret key is readable by others: ${mode}")
endif()
execute_process(COMMAND ${TOOL} update keygen ${WORK}/secret.key RESULT_VARIABLE status ERROR_QUIET OUTPUT_QUIET)
if(status EQUAL 0)
  message(FATAL_ERROR "keygen replaced an existing key")
endif()

file(WRITE ${WORK}/Tavik-1.5.0.tar.gz "not really an archive")
execute_process(COMMAND ${TOOL} update item ${WORK}/secret.key ${WORK}/Tavik-1.5.0.tar.gz 1.5.0
                        https://updates.example.org/Tavik-1.5.0.tar.gz
                RESULT_VARIABLE status OUTPUT_VARIABLE item ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "item failed (${status}): ${errors}")
endif()
string(JSON version GET "${item}" version)
string(JSON length GET "${item}" length)
string(JSON signature GET "${item}" edSignature)
string(LENGTH "${signature}" signatureLength)
if(NOT version STREQUAL "1.5.0" OR NOT length EQUAL 21 OR NOT signatureLength EQUAL 88)
  message(FATAL_ERROR "unexpected item: ${item}")
endif()

execute_process(COMMAND ${TOOL} update item ${WORK}/secret.key ${WORK}/Tavik-1.5.0.tar.gz 1.5.0 http://updates.example.org/a
                RESULT_VARIABLE status ERROR_QUIET OUTPUT_QUIET)
if(status EQUAL 0)
  message(FATAL_ERROR "an http address was accepted")
endif()
