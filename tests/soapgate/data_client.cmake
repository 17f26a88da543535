bas_test(test_data_client
         SOURCES test_data_client.cpp
         LIBS soapgate_lib)
