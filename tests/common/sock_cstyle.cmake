bas_test(test_sock_cstyle SOURCES test_sock_cstyle.cpp LIBS common)
