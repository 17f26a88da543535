bas_test(test_ttyferry SOURCES test_ttyferry.cpp ${CMAKE_SOURCE_DIR}/tests/support/process_harness.cpp
         TIMEOUT 300)
add_dependencies(test_ttyferry ttyferry rtu_peer)
