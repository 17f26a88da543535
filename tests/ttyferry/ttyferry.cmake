bas_test(test_ttyferry SOURCES test_ttyferry.cpp
         TIMEOUT 300)
add_dependencies(test_ttyferry ttyferry rtu_peer)
