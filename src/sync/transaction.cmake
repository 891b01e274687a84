# Assignment bookkeeping, status reports and the installation transaction.
list(APPEND SYNC_SOURCES bookkeeping.cpp transaction.cpp)
list(APPEND SYNC_TESTS bookkeeping_test.cpp transaction_test.cpp)
