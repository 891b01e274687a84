# Profile stores: Local State splitting, the migration of profile folders, launchers.
list(APPEND ISOLATION_SOURCES local_state.cpp store_migration.cpp launchers.cpp)
list(APPEND ISOLATION_TESTS local_state_test.cpp store_migration_test.cpp launchers_test.cpp)
