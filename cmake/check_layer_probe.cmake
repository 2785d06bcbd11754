# Builds one layer probe (tests/layers) in BUILD_DIR: TARGET must build when EXPECT is "pass";
# when it is "fail", it must fail with output that matches MATCH, so that a probe broken for
# another reason does not count.
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target ${TARGET}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if (EXPECT STREQUAL "pass")
  if (NOT rc EQUAL 0)
    message(FATAL_ERROR "${TARGET} should build but did not:\n${out}")
  endif()
  message(STATUS "${TARGET} builds")
elseif (EXPECT STREQUAL "fail")
  if (rc EQUAL 0)
    message(FATAL_ERROR "${TARGET} built, but its layer must not allow it")
  endif()
  if (NOT out MATCHES "${MATCH}")
    message(FATAL_ERROR "${TARGET} failed, but not for \"${MATCH}\":\n${out}")
  endif()
  message(STATUS "${TARGET} fails as it must: ${MATCH}")
else()
  message(FATAL_ERROR "EXPECT must be pass or fail, not \"${EXPECT}\"")
endif()
