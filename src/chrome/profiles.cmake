# Chrome's files: profile discovery, automatic mapping, auto-selection rules.
list(APPEND CHROME_SOURCES profiles.cpp profile_mapping.cpp auto_select_rules.cpp)
list(APPEND CHROME_TESTS profiles_test.cpp profile_mapping_test.cpp auto_select_rules_test.cpp)
