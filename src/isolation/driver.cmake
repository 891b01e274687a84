# The isolation driver: agrees the separation with the panel, runs it and finishes it.
list(APPEND ISOLATION_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/driver.cpp)
list(APPEND ISOLATION_TESTS ${CMAKE_CURRENT_SOURCE_DIR}/driver_test.cpp)
