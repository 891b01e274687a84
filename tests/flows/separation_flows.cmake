# The separation of profiles end to end.
list(APPEND FLOW_TESTS ${CMAKE_CURRENT_LIST_DIR}/separation_flow_test.cpp)
