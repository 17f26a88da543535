# The points page in headless Chromium against Debian's lighttpd with each packaged snippet (CGI,
# FastCGI), soapgate and the data-server stand-in, in private mount and network namespaces (needs
# root). Skipped, with the reason, where Chromium cannot start. The CGI run leaves its screenshot
# in the build directory (points-page.png; docs/points-page.png is a copy of it).
foreach(mode cgi fastcgi)
  set(_bas_shot "")
  if(mode STREQUAL "cgi")
    set(_bas_shot --screenshot ${CMAKE_BINARY_DIR}/points-page.png)
  endif()
  add_test(NAME points_page_${mode}
           COMMAND unshare -m -n /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/points_page_test.py
                   --mode ${mode} --source ${CMAKE_SOURCE_DIR} --bin ${CMAKE_BINARY_DIR}/bin
                   ${_bas_shot})
  set_tests_properties(points_page_${mode} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 240)
endforeach()
