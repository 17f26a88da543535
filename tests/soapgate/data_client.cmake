bas_test(test_data_client
         SOURCES test_data_client.cpp ${CMAKE_SOURCE_DIR}/tests/support/fake_data_server.cpp
                 ${CMAKE_SOURCE_DIR}/tests/support/process_harness.cpp
         LIBS soapgate_lib)
