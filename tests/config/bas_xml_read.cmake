bas_test(test_bas_xml_read
         SOURCES test_bas_xml_read.cpp ${CMAKE_SOURCE_DIR}/tests/support/process_harness.cpp
         LIBS config)
