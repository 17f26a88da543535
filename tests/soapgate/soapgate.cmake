# The CGI program run as the web server runs it, against the stand-in or a scripted server, and
# end to end through lighttpd. The programs must be built before these run.
bas_test(test_soapgate
         SOURCES test_soapgate.cpp ${CMAKE_SOURCE_DIR}/tests/support/fake_data_server.cpp
                 ${CMAKE_SOURCE_DIR}/tests/support/process_harness.cpp
         TIMEOUT 300)
add_dependencies(test_soapgate soapgate dataserver-standin)
bas_test(test_soapgate_httpd
         SOURCES test_soapgate_httpd.cpp ${CMAKE_SOURCE_DIR}/tests/support/process_harness.cpp)
add_dependencies(test_soapgate_httpd soapgate dataserver-standin)
