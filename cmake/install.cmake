# Installation layout and the Debian package (cpack -G DEB).
include(GNUInstallDirs)

install(TARGETS kavro_flow kavro_text2flow RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

foreach(page kavro_flow.1 kavro_text2flow.1)
  if(EXISTS ${PROJECT_SOURCE_DIR}/man/${page})
    install(FILES ${PROJECT_SOURCE_DIR}/man/${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endif()
endforeach()

set(KAVRO_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/kavro-flow)
foreach(doc README.md examples/subscribers.txt examples/flows.txt)
  if(EXISTS ${PROJECT_SOURCE_DIR}/${doc})
    get_filename_component(sub ${doc} DIRECTORY)
    install(FILES ${PROJECT_SOURCE_DIR}/${doc} DESTINATION ${KAVRO_DOC_DIR}/${sub})
  endif()
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kavro-flow)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "NetFlow traffic accounting: flow-tools stream to billing SQL")
set(CPACK_PACKAGE_DESCRIPTION
  "kavro_flow reads a NetFlow stream in the flow-tools file format, sums bytes and\n"
  "packets per local address, attaches subscriber ids from a text table and writes\n"
  "SQL for a MySQL-dialect client. kavro_text2flow turns a text list of flows into\n"
  "such a stream.")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_PACKAGE_CONTACT "kavro_flow maintainers <kavro-flow@localhost>")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Library dependencies (libc6, libstdc++6, zlib1g, ...) as dpkg-shlibdeps finds them.
find_program(KAVRO_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(KAVRO_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1, zlib1g")
endif()
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "mariadb-client | default-mysql-client")
include(CPack)
