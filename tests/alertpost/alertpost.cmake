bas_test(test_alertpost SOURCES test_alertpost.cpp ${CMAKE_SOURCE_DIR}/tests/support/process_harness.cpp
         ${CMAKE_SOURCE_DIR}/tests/support/syslog_sink.cpp
         TIMEOUT 120)
add_dependencies(test_alertpost alertpost)
