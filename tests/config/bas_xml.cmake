bas_test(test_bas_xml SOURCES test_bas_xml.cpp ${CMAKE_SOURCE_DIR}/tests/support/process_harness.cpp
         LIBS config)
