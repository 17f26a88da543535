# `cmake --install` of this build tree into a temporary prefix. The programs that have joined the
# build are the ones expected in bin/.
set(_bas_installed_programs "")
foreach(program tabulon tabulon-check soapgate ttyferry rtugate alertpost dataserver-standin)
  if(TARGET ${program})
    list(APPEND _bas_installed_programs ${program})
  endif()
endforeach()
list(JOIN _bas_installed_programs "," _bas_installed_programs)

bas_test(test_install SOURCES test_install.cpp
         TIMEOUT 300)
target_compile_definitions(test_install PRIVATE BAS_CMAKE_COMMAND="${CMAKE_COMMAND}"
                                                BAS_INSTALLED_PROGRAMS="${_bas_installed_programs}")
foreach(program tabulon tabulon-check soapgate ttyferry rtugate alertpost dataserver-standin)
  if(TARGET ${program})
    add_dependencies(test_install ${program})
  endif()
endforeach()
