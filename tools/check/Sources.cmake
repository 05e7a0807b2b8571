# The judgements' sources, for their library and for the fuzzer that compiles them with its own checks.
set(VEL_CHECK_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/PolicyCheck.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ObserverProcess.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ObserverClosure.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ObserverExplain.cpp
    ${CMAKE_CURRENT_LIST_DIR}/StepMemo.cpp
    ${CMAKE_CURRENT_LIST_DIR}/HintEffect.cpp)
