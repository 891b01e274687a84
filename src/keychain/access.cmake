# Identities and import, Chrome's code identity, partition lists, key access and
# preauthorization.
list(APPEND KEYCHAIN_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/identities.cpp
  ${CMAKE_CURRENT_LIST_DIR}/import.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pkcs12_work.cpp
  ${CMAKE_CURRENT_LIST_DIR}/code_identity.cpp
  ${CMAKE_CURRENT_LIST_DIR}/partitions.cpp
  ${CMAKE_CURRENT_LIST_DIR}/key_access.cpp
  ${CMAKE_CURRENT_LIST_DIR}/preauthorization.cpp
)
list(APPEND KEYCHAIN_TESTS
  ${CMAKE_CURRENT_LIST_DIR}/identities_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/import_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pkcs12_work_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/code_identity_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/partitions_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/key_access_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/preauthorization_test.cpp
)
list(APPEND KEYCHAIN_TEST_LIBS vorrel_sim_keychain)
