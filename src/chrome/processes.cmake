# Chrome's processes: which instances run on which data directory, and restarts agreed with the
# panel. The tests also run the simulated Chrome and /usr/bin/open of platform/sim/applications.
list(APPEND CHROME_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/process_detection.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/restart.cpp)
list(APPEND CHROME_TESTS
  ${CMAKE_CURRENT_SOURCE_DIR}/process_detection_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/restart_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/processes_sim_test.cpp)
list(APPEND CHROME_TEST_LIBS vorrel_sim_apps)
