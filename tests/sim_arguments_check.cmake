# varnok-sim refuses a bad number with status 64, naming the option and the
# value, as its man page says; a good one is taken (the run then stops at the
# unknown argument after it, not at the number).
# cmake -DSIM=<varnok-sim> -P sim_arguments_check.cmake
set(failures "")
macro(expect_refusal option)
  execute_process(COMMAND "${SIM}" ${ARGN} RESULT_VARIABLE status ERROR_VARIABLE err OUTPUT_QUIET TIMEOUT 10)
  if(NOT status EQUAL 64)
    string(APPEND failures "varnok-sim ${ARGN}: status ${status}, not 64\n")
  elseif(NOT err MATCHES "^varnok-sim: bad (value|argument) '[^\n]*'( for ${option})?")
    string(APPEND failures "varnok-sim ${ARGN}: standard error does not name it: ${err}\n")
  endif()
endmacro()
expect_refusal(--drop --drop abc)
expect_refusal(--drop --drop 1.5)
expect_refusal(--drop --drop -0.1)
expect_refusal(--baud --baud -5)
expect_refusal(--baud --baud 0)
expect_refusal(--baud --baud 9600x)
expect_refusal(--answer-every --answer-every 0)
expect_refusal(--seed --seed -1)
expect_refusal(--confirm-status --confirm-status 0x100)
expect_refusal(--never-erase --never-erase -2)
expect_refusal(--delay --delay 0.5 soon)
expect_refusal(--traffic-scale --traffic-scale 0)
expect_refusal(--hang-up-after --hang-up-after 1e3)
# Good values pass: the refusal is of the argument after them.
execute_process(COMMAND "${SIM}" --drop 0.25 --baud 115200 --answer-every 2 --confirm-status 0xEE
                        --delay 0.1 50 --seed 7 --bogus
                RESULT_VARIABLE status ERROR_VARIABLE err OUTPUT_QUIET TIMEOUT 10)
if(NOT status EQUAL 64 OR NOT err MATCHES "^varnok-sim: bad argument '--bogus'")
  string(APPEND failures "good values were refused: ${status} ${err}\n")
endif()
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
