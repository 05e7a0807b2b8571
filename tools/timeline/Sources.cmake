# The model's sources, for its library and for the fuzzer that compiles them with its own checks.
set(VEL_TIMELINE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/Event.cpp ${CMAKE_CURRENT_LIST_DIR}/TimelinePrinter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Summary.cpp ${CMAKE_CURRENT_LIST_DIR}/TraceWriter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/TraceOutput.cpp ${CMAKE_CURRENT_LIST_DIR}/JsonTraceOutput.cpp)
