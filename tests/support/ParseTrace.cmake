# Included by the tool suites' run scripts: reads the trace TRACE into `trace` and fails unless it
# parses with a traceEvents list.
file(READ "${TRACE}" trace)
string(JSON events ERROR_VARIABLE json_error LENGTH "${trace}" traceEvents)
if(json_error)
  message(FATAL_ERROR "the trace ${TRACE} does not parse: ${json_error}")
endif()
