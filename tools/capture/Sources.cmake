# The capture sources (bytes to UTF-8 text: the input, each kind of source, the encodings), for
# their library and for the fuzzer that compiles them alone with its own checks.
set(VEL_CAPTURE_SOURCE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/CaptureSource.cpp ${CMAKE_CURRENT_LIST_DIR}/CaptureInput.cpp
  ${CMAKE_CURRENT_LIST_DIR}/GzipSource.cpp ${CMAKE_CURRENT_LIST_DIR}/ArchiveReader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/FilterSource.cpp ${CMAKE_CURRENT_LIST_DIR}/ZipDirectory.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ZipSource.cpp ${CMAKE_CURRENT_LIST_DIR}/TextEncoding.cpp)
# The readers' sources, for their library and for the fuzzer that compiles them with its own checks.
set(VEL_CAPTURE_SOURCES
  ${VEL_CAPTURE_SOURCE_SOURCES} ${CMAKE_CURRENT_LIST_DIR}/PartSeam.cpp
  ${CMAKE_CURRENT_LIST_DIR}/LineScanner.cpp
  ${CMAKE_CURRENT_LIST_DIR}/LogLine.cpp ${CMAKE_CURRENT_LIST_DIR}/Messages.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CaptureReader.cpp ${CMAKE_CURRENT_LIST_DIR}/TracesBeside.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Reconstruction.cpp
  ${CMAKE_CURRENT_LIST_DIR}/PerfettoReader.cpp ${CMAKE_CURRENT_LIST_DIR}/PerfettoCounters.cpp)
