# Both libraries with a tag handler named `handler` linked into one program.
bas_test(test_handler_link
         SOURCES test_handler_link.cpp handler_link_soap.cpp
         LIBS config soapgate_lib)
