# Helpers shared by the folders' CMakeLists.txt files.

# bas_library(NAME [LIBS lib...]): one static library from every .cpp of the current folder.
# Headers are included from the repository root ("config/bas_chk.h").
function(bas_library name)
  cmake_parse_arguments(A "" "" "LIBS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT srcs)
    # A folder whose units have not come yet: headers only.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR})
    return()
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  if(A_LIBS)
    target_link_libraries(${name} PUBLIC ${A_LIBS})
  endif()
endfunction()

# bas_test(NAME SOURCES src... [LIBS lib...] [TIMEOUT s]): one GoogleTest executable, each of
# its cases a CTest test, linked with the test-support library (tests/support). Tests know where the programs and the sources are through
# BAS_BIN_DIR and BAS_SOURCE_DIR.
function(bas_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  add_executable(${name} ${A_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_definitions(${name} PRIVATE BAS_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
                                             BAS_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                                             BAS_BUILD_DIR="${CMAKE_BINARY_DIR}")
  target_link_libraries(${name} PRIVATE ${A_LIBS} test_support GTest::gtest GTest::gtest_main
                                        Threads::Threads)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${A_TIMEOUT})
endfunction()

# bas_bench(NAME SOURCES src... [LIBS lib...]): a benchmark program in build/.../bench/, linked
# with the test-support library.
function(bas_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_definitions(${name} PRIVATE BAS_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
                                             BAS_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  target_link_libraries(${name} PRIVATE ${A_LIBS} test_support)
endfunction()

# bas_fuzz(NAME SOURCES src... [LIBS lib...]): a libFuzzer target in build/.../fuzz/; its seed
# corpus lives in fuzz/corpus/NAME/.
function(bas_fuzz name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${A_LIBS})
endfunction()

# bas_include_parts(): includes every *.cmake file of the current folder, so that each module
# brings its own tests, benchmarks or fuzz targets without editing a shared list.
macro(bas_include_parts)
  file(GLOB _bas_parts CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cmake)
  list(SORT _bas_parts)
  foreach(_bas_part ${_bas_parts})
    include(${_bas_part})
  endforeach()
endmacro()
