# Install rules: `cmake --install <build dir> [--prefix DIR]`, or `make install PREFIX=DIR`. The
# Debian package (debian/) installs through the same rules with the prefix /usr.
#
#   bin/                                  tabulon, tabulon-check, alertpost (user commands)
#   sbin/                                 ttyferry, rtugate (system services)
#   lib/cgi-bin/                          soapgate (run by the web server)
#   libexec/gateway-tools/                the data-server stand-in (tests and demos; not on PATH)
#   share/man/man1, man8                  the manual pages
#   share/doc/gateway-tools/              the guide, soapgate.wsdl; examples/ below it: the CSV map, the mail
#                                         template, the ssmtp configuration
#   share/gateway-tools/www/              the points page (served by the lighttpd snippets)
#   BAS_INSTALL_UNITDIR                   the systemd units of ttyferry and rtugate (default lib/systemd/system)
#   SYSCONFDIR/lighttpd/conf-available/   the lighttpd snippets for soapgate (CGI, FastCGI)
#
# The paths of the programs and of the page written into the unit and the snippets are those of the
# prefix.
# A program whose folder has not joined the build yet is skipped.
include(GNUInstallDirs)

set(BAS_INSTALL_CGIDIR "lib/cgi-bin" CACHE STRING "Where the CGI program goes (below the prefix)")
set(BAS_INSTALL_UNITDIR "lib/systemd/system" CACHE STRING "Where the systemd unit goes")
set(BAS_INSTALL_DOCDIR ${CMAKE_INSTALL_DATADIR}/doc/gateway-tools)
set(BAS_INSTALL_WWWDIR ${CMAKE_INSTALL_DATADIR}/gateway-tools/www)

# Program, destination below the prefix.
set(_bas_program_dirs
    tabulon ${CMAKE_INSTALL_BINDIR}
    tabulon-check ${CMAKE_INSTALL_BINDIR}
    alertpost ${CMAKE_INSTALL_BINDIR}
    ttyferry ${CMAKE_INSTALL_SBINDIR}
    rtugate ${CMAKE_INSTALL_SBINDIR}
    soapgate ${BAS_INSTALL_CGIDIR}
    dataserver-standin ${CMAKE_INSTALL_LIBEXECDIR}/gateway-tools)
while(_bas_program_dirs)
  list(POP_FRONT _bas_program_dirs _bas_program _bas_dir)
  if(TARGET ${_bas_program})
    install(TARGETS ${_bas_program} RUNTIME DESTINATION ${_bas_dir})
  endif()
endwhile()

# Manual pages, by section: 1 for the commands, 8 for the web and network services.
file(GLOB _bas_man_pages CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/deploy/man/*.[18])
foreach(page ${_bas_man_pages})
  get_filename_component(_bas_ext ${page} EXT)
  string(SUBSTRING ${_bas_ext} 1 -1 _bas_section)
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${_bas_section})
endforeach()

# Example data and configurations, beside the guide.
foreach(example deploy/ssmtp.conf examples/alertpost/email.1 examples/tabulon/plant_map.csv)
  if(EXISTS ${CMAKE_SOURCE_DIR}/${example})
    install(FILES ${CMAKE_SOURCE_DIR}/${example} DESTINATION ${BAS_INSTALL_DOCDIR}/examples)
  endif()
endforeach()

# The guide, as plain Markdown with its pictures, and the WSDL of soapgate's operations for SOAP
# toolkits.
file(GLOB _bas_docs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/docs/*.md ${CMAKE_SOURCE_DIR}/docs/*.png)
install(FILES ${_bas_docs} ${CMAKE_SOURCE_DIR}/deploy/soapgate.wsdl DESTINATION ${BAS_INSTALL_DOCDIR})

# bas_install_configured(SOURCE DESTINATION FROM TO [FROM TO ...]): installs SOURCE into
# DESTINATION (below the prefix unless absolute) with each text FROM (a path on a /usr system)
# replaced by its TO below the prefix. Done at install time, so that a prefix given to
# `cmake --install --prefix` is the one written into the file.
function(bas_install_configured source destination)
  get_filename_component(_name ${source} NAME)
  set(_replace "")
  set(_pairs ${ARGN})
  while(_pairs)
    list(POP_FRONT _pairs _from _to)
    string(APPEND _replace "
    set(_to \"${_to}\")
    if(NOT IS_ABSOLUTE \"\${_to}\")
      set(_to \"\${CMAKE_INSTALL_PREFIX}/\${_to}\")
    endif()
    string(REPLACE \"${_from}\" \"\${_to}\" _text \"\${_text}\")")
  endwhile()
  install(CODE "
    file(READ \"${source}\" _text)${_replace}
    set(_dest \"${destination}\")
    if(NOT IS_ABSOLUTE \"\${_dest}\")
      set(_dest \"\${CMAKE_INSTALL_PREFIX}/\${_dest}\")
    endif()
    file(WRITE \"${CMAKE_BINARY_DIR}/install/${_name}\" \"\${_text}\")
    file(INSTALL \"${CMAKE_BINARY_DIR}/install/${_name}\" DESTINATION \"\${_dest}\")
  ")
endfunction()

# The points page: static files, served as they are.
file(GLOB _bas_www CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/www/*)
install(FILES ${_bas_www} DESTINATION ${BAS_INSTALL_WWWDIR})

if(EXISTS ${CMAKE_SOURCE_DIR}/deploy/ttyferry.service)
  bas_install_configured(${CMAKE_SOURCE_DIR}/deploy/ttyferry.service ${BAS_INSTALL_UNITDIR}
                         /usr/sbin/ttyferry ${CMAKE_INSTALL_SBINDIR}/ttyferry)
endif()
# Every lighttpd snippet in deploy/lighttpd/ (enabled with `lighty-enable-mod NAME`).
file(GLOB _bas_lighttpd_snippets CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/deploy/lighttpd/*.conf)
foreach(snippet ${_bas_lighttpd_snippets})
  bas_install_configured(${snippet} ${CMAKE_INSTALL_SYSCONFDIR}/lighttpd/conf-available
                         /usr/lib/cgi-bin/ ${BAS_INSTALL_CGIDIR}/
                         /usr/share/gateway-tools/www/ ${BAS_INSTALL_WWWDIR}/)
endforeach()
if(TARGET rtugate)
  bas_install_configured(${CMAKE_SOURCE_DIR}/deploy/rtugate@.service ${BAS_INSTALL_UNITDIR}
                         /usr/sbin/rtugate ${CMAKE_INSTALL_SBINDIR}/rtugate)
endif()
