# Runs scripts/replay.sh as a user would, with the tool already built (VEL_REPLAY_NO_BUILD), and
# checks its exit status, that its stdout matches OUTPUT, and that TRACE names a trace that parses.
separate_arguments(args UNIX_COMMAND "${ARGS}")
if(INPUT)
  set(input INPUT_FILE ${INPUT})
endif()
execute_process(COMMAND env VEL_REPLAY_NO_BUILD=1 BUILD_DIR=${BUILD} bash ${SOURCE}/scripts/replay.sh ${args} ${input}
  WORKING_DIRECTORY ${SOURCE} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "exit status ${status}\nstderr:\n${err}\nstdout:\n${out}")
endif()
if(NOT out MATCHES "${OUTPUT}")
  message(FATAL_ERROR "stdout does not match '${OUTPUT}':\n${out}\nstderr:\n${err}")
endif()
file(READ "${TRACE}" trace)
string(JSON events ERROR_VARIABLE json_error LENGTH "${trace}" traceEvents)
if(json_error)
  message(FATAL_ERROR "the trace ${TRACE} does not parse: ${json_error}")
endif()
