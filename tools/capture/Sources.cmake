# The readers' sources, for their library and for the fuzzer that compiles them with its own checks.
set(VEL_CAPTURE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/CaptureSource.cpp ${CMAKE_CURRENT_LIST_DIR}/PartSeam.cpp
  ${CMAKE_CURRENT_LIST_DIR}/LineScanner.cpp
  ${CMAKE_CURRENT_LIST_DIR}/LogLine.cpp ${CMAKE_CURRENT_LIST_DIR}/Messages.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CaptureReader.cpp ${CMAKE_CURRENT_LIST_DIR}/TracesBeside.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Reconstruction.cpp
  ${CMAKE_CURRENT_LIST_DIR}/PerfettoReader.cpp ${CMAKE_CURRENT_LIST_DIR}/PerfettoCounters.cpp)
