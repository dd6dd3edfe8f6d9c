# Writes a CTest file with one test per GoogleTest suite of a test program: run after the program is
# built, like gtest_discover_tests. For programs whose every start costs much (libtorch's loader and
# operator registry take over half a second), a process per suite instead of one per test.
#
# Inputs: TEST_EXECUTABLE, TEST_WORKING_DIR, TEST_EXCLUDE (a gtest filter of tests left out, or
# empty), TEST_LABELS, TEST_ENVIRONMENT, CTEST_FILE.

set(list_filter "*")
set(exclusion "")
if(TEST_EXCLUDE)
  set(list_filter "*-${TEST_EXCLUDE}")
  set(exclusion "-${TEST_EXCLUDE}")
endif()
execute_process(COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests "--gtest_filter=${list_filter}"
                WORKING_DIRECTORY "${TEST_WORKING_DIR}" TIMEOUT 60
                OUTPUT_VARIABLE listing RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${TEST_EXECUTABLE} --gtest_list_tests failed (${result}):\n${listing}")
endif()

# The listing names a suite ("Suite." or "Prefix/Suite.", perhaps with a "# TypeParam" comment) at
# the start of a line, then its tests indented; only suites with a test to run become CTest tests.
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
set(suite "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #][^ ]*)\\.( |$)")
    set(suite "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^  [^ ]" AND suite)
    list(APPEND suites "${suite}")
    set(suite "")
  endif()
endforeach()

set(script "")
foreach(suite IN LISTS suites)
  string(APPEND script
    "add_test([==[${suite}]==] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${suite}.*${exclusion}]==])\n"
    "set_tests_properties([==[${suite}]==] PROPERTIES WORKING_DIRECTORY [==[${TEST_WORKING_DIR}]==]"
    " LABELS [==[${TEST_LABELS}]==] ENVIRONMENT [==[${TEST_ENVIRONMENT}]==])\n")
endforeach()
file(WRITE "${CTEST_FILE}" "${script}")
