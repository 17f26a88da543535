# The data-server stand-in: its point table in-process, and the program through the data-server
# client and raw connections.
bas_test(test_standin_points SOURCES test_standin_points.cpp LIBS standin)
bas_test(test_dataserver_standin
         SOURCES test_dataserver_standin.cpp
         LIBS soapgate_lib config)
add_dependencies(test_dataserver_standin dataserver-standin)
