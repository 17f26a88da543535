bas_test(test_sock_reader SOURCES test_sock_reader.cpp LIBS common)
