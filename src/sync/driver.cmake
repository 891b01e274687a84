# The per-profile synchronization and the sync driver.
list(APPEND SYNC_SOURCES profile_sync.cpp driver.cpp)
list(APPEND SYNC_TESTS profile_sync_test.cpp driver_test.cpp)
