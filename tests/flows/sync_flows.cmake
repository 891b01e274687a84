# Synchronization passes ("check", "sync") end to end.
list(APPEND FLOW_TESTS ${CMAKE_CURRENT_LIST_DIR}/sync_flow_test.cpp)
