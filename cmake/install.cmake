# What the product's installer leaves on a machine, for this platform. The registry stand-in reads
# registry.json beside the executable; it carries the web runtime's registration at the level the
# engine offers the page, so both a development run from the build tree and an installed run pass
# the start-up runtime check.
configure_file(${CMAKE_SOURCE_DIR}/cmake/registry.json ${CMAKE_BINARY_DIR}/registry.json COPYONLY)

# Installed layout: everything beside the executable in lib/korvane (the program finds its web
# extension, registry file and packaged marker there), with bin/korvane linking to it.
include(GNUInstallDirs)
set(KRVN_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/korvane)
install(TARGETS korvane RUNTIME DESTINATION ${KRVN_INSTALL_DIR})
if(TARGET krvn_webext)
  install(TARGETS krvn_webext LIBRARY DESTINATION ${KRVN_INSTALL_DIR}/webext)
endif()
install(FILES ${CMAKE_SOURCE_DIR}/cmake/registry.json DESTINATION ${KRVN_INSTALL_DIR})
install(CODE "
  set(dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${KRVN_INSTALL_DIR}\")
  file(WRITE \"\${dir}/korvane.packaged\" \"\")
  file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  file(CREATE_LINK \"../${KRVN_INSTALL_DIR}/korvane\" \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/korvane\" SYMBOLIC)
")
