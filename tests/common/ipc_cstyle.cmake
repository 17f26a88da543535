bas_test(test_ipc_cstyle SOURCES test_ipc_cstyle.cpp LIBS common)
