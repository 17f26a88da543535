bas_test(test_bas_xml SOURCES test_bas_xml.cpp
         LIBS config)
