# The program run as the web server runs it (a CGI program, FastCGI processes of lighttpd),
# against the stand-in or a scripted server, and end to end through lighttpd. The programs must
# be built before these run.
bas_test(test_soapgate SOURCES test_soapgate.cpp TIMEOUT 300)
add_dependencies(test_soapgate soapgate dataserver-standin)
bas_test(test_soapgate_httpd SOURCES test_soapgate_httpd.cpp)
add_dependencies(test_soapgate_httpd soapgate dataserver-standin)
# Stock SOAP toolkits (python3-zeep, python3-suds) with the shipped WSDL, through lighttpd.
bas_test(test_soap_clients SOURCES test_soap_clients.cpp)
add_dependencies(test_soap_clients soapgate dataserver-standin)
