# Install rules: `cmake --install <build dir> [--prefix DIR]`, or `make install PREFIX=DIR`.
#
#   bin/                                  the four programs and the data-server stand-in
#   share/man/man1, man8                  their manual pages
#   share/gateway-tools/                  example configurations (lighttpd, systemd, ssmtp) and
#                                         example data (a mail template, a CSV map)
#   share/doc/gateway-tools/              the operator's guide
#
# A program whose folder has not joined the build yet is skipped.
include(GNUInstallDirs)

set(BAS_INSTALL_DATADIR ${CMAKE_INSTALL_DATADIR}/gateway-tools)
set(BAS_INSTALL_DOCDIR ${CMAKE_INSTALL_DATADIR}/doc/gateway-tools)

foreach(program tabulon soapgate ttyferry alertpost dataserver-standin)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

# Manual pages, by section: 1 for the commands, 8 for the web and network services.
file(GLOB _bas_man_pages CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/deploy/man/*.[18])
foreach(page ${_bas_man_pages})
  get_filename_component(_bas_ext ${page} EXT)
  string(SUBSTRING ${_bas_ext} 1 -1 _bas_section)
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${_bas_section})
endforeach()

# Example configurations and data. The systemd unit names the program by its installed path.
foreach(example deploy/lighttpd-soapgate.conf deploy/ssmtp.conf examples/alertpost/email.1
                examples/tabulon/plant_map.csv)
  if(EXISTS ${CMAKE_SOURCE_DIR}/${example})
    install(FILES ${CMAKE_SOURCE_DIR}/${example} DESTINATION ${BAS_INSTALL_DATADIR})
  endif()
endforeach()
if(EXISTS ${CMAKE_SOURCE_DIR}/deploy/ttyferry.service)
  # Done at install time, so that a prefix given to `cmake --install --prefix` is the one
  # written into ExecStart.
  install(CODE "
    file(READ \"${CMAKE_SOURCE_DIR}/deploy/ttyferry.service\" _unit)
    set(_bindir \"${CMAKE_INSTALL_BINDIR}\")
    if(NOT IS_ABSOLUTE \"\${_bindir}\")
      set(_bindir \"\${CMAKE_INSTALL_PREFIX}/\${_bindir}\")
    endif()
    string(REPLACE \"/usr/local/bin/ttyferry\" \"\${_bindir}/ttyferry\" _unit \"\${_unit}\")
    file(WRITE \"${CMAKE_BINARY_DIR}/install/ttyferry.service\" \"\${_unit}\")
    file(INSTALL \"${CMAKE_BINARY_DIR}/install/ttyferry.service\"
         DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${BAS_INSTALL_DATADIR}\")
  ")
endif()

# The operator's guide, as plain Markdown.
file(GLOB _bas_docs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/docs/*.md)
install(FILES ${_bas_docs} DESTINATION ${BAS_INSTALL_DOCDIR})
