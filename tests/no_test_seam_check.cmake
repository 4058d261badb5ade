# The installed varnok-flash reads no test seam from the environment: none of
# the seams' variable names is in it. The tests' build of it is read too, so
# that the check is known to see them where they are.
#   cmake -DPROGRAM=<varnok-flash> -DTEST_PROGRAM=<varnok-flash-test> -P no_test_seam_check.cmake
foreach(input PROGRAM TEST_PROGRAM)
  if(NOT EXISTS "${${input}}")
    message(FATAL_ERROR "no program at '${${input}}'")
  endif()
endforeach()
file(STRINGS "${TEST_PROGRAM}" seams REGEX "VARNOK_TEST_")
if(NOT seams)
  message(FATAL_ERROR "the check finds no VARNOK_TEST_ name even in ${TEST_PROGRAM}")
endif()
file(STRINGS "${PROGRAM}" found REGEX "VARNOK_TEST_")
if(found)
  message(FATAL_ERROR "${PROGRAM} holds test seams: ${found}")
endif()
message(STATUS "${PROGRAM}: no VARNOK_TEST_ name")
