bas_test(test_bas_xml_read
         SOURCES test_bas_xml_read.cpp
         LIBS config)
