# Retirement of the agent's own certificates and the releases the panel orders.
list(APPEND KEYCHAIN_SOURCES release.cpp)
list(APPEND KEYCHAIN_TESTS release_test.cpp)
list(APPEND KEYCHAIN_TEST_LIBS vorrel_test_panel)
