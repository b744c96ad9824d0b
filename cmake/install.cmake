# Installation layout and the Debian package (cpack -G DEB).
include(GNUInstallDirs)

# The package's Maintainer field: a name and an address on a domain that can take
# mail (lintian refuses localhost and names without a dot as bogus-mail-host). The
# default is a placeholder on a reserved domain; a site that ships the package sets
# its own with -DKAVRO_MAINTAINER="Name <address>".
set(KAVRO_MAINTAINER "kavro_flow maintainers <kavro-flow@example.org>"
  CACHE STRING "Maintainer of the Debian package: Name <address>")
# The package's version is PROJECT_VERSION-KAVRO_DEB_REVISION: a new package of the
# same program (another Depends, a fixed copyright file) raises only the revision.
set(KAVRO_DEB_REVISION 1 CACHE STRING "Debian revision of the package")

install(TARGETS kavro_flow kavro_text2flow RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Debian policy wants manual pages and changelogs compressed with gzip -9n (-n: no
# name or time stamp in the header, so the same sources give the same package).
find_program(KAVRO_GZIP gzip REQUIRED)
set(kavro_gzipped "")
function(kavro_gzip source output)
  add_custom_command(OUTPUT ${output}
    COMMAND ${KAVRO_GZIP} -9nc ${source} > ${output}
    DEPENDS ${source}
    COMMENT "gzip -9n ${output}"
    VERBATIM)
  set(kavro_gzipped ${kavro_gzipped} ${output} PARENT_SCOPE)
endfunction()

set(kavro_pkg_dir ${PROJECT_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${kavro_pkg_dir})
foreach(page kavro_flow.1 kavro_text2flow.1)
  kavro_gzip(${PROJECT_SOURCE_DIR}/man/${page} ${kavro_pkg_dir}/${page}.gz)
  install(FILES ${kavro_pkg_dir}/${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()

# The Debian changelog says which program version each package holds; what the
# program itself changed is CHANGELOG.md, installed as the upstream changelog.gz.
# Its date is the build's (SOURCE_DATE_EPOCH when set, for a reproducible package).
string(TIMESTAMP KAVRO_DEB_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(KAVRO_DEB_VERSION ${PROJECT_VERSION}-${KAVRO_DEB_REVISION})
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.Debian.in ${kavro_pkg_dir}/changelog.Debian @ONLY)
kavro_gzip(${kavro_pkg_dir}/changelog.Debian ${kavro_pkg_dir}/changelog.Debian.gz)
kavro_gzip(${PROJECT_SOURCE_DIR}/CHANGELOG.md ${kavro_pkg_dir}/changelog.gz)
add_custom_target(kavro_package_files ALL DEPENDS ${kavro_gzipped})

# The packaged README is written for the installed program; the repository's README
# is about the source tree (the demo, the tests, the benchmarks) and stays there.
set(KAVRO_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/kavro-flow)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/README.md ${PROJECT_SOURCE_DIR}/packaging/copyright
  ${kavro_pkg_dir}/changelog.gz ${kavro_pkg_dir}/changelog.Debian.gz
  DESTINATION ${KAVRO_DOC_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/examples/subscribers.txt ${PROJECT_SOURCE_DIR}/examples/flows.txt
  DESTINATION ${KAVRO_DOC_DIR}/examples)
install(FILES ${PROJECT_SOURCE_DIR}/examples/systemd/kavro-billing.service
  ${PROJECT_SOURCE_DIR}/examples/systemd/kavro-billing.timer DESTINATION ${KAVRO_DOC_DIR}/examples/systemd)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kavro-flow)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${KAVRO_DEB_REVISION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "NetFlow traffic accounting: flow-tools stream to billing SQL")
set(CPACK_PACKAGE_DESCRIPTION
  "kavro_flow reads NetFlow streams in the flow-tools file format, sums bytes and\n"
  "packets per local address, attaches subscriber ids from a text table and writes\n"
  "SQL for a database client: MariaDB or MySQL, PostgreSQL or SQLite.\n"
  "kavro_text2flow turns a text list of flows into such a stream.")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_PACKAGE_CONTACT "${KAVRO_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KAVRO_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The build keeps its debugging information (RelWithDebInfo); the package ships the
# programs stripped, as policy asks.
set(CPACK_STRIP_FILES ON)
# Library dependencies (libc6, libstdc++6, zlib1g, ...) as dpkg-shlibdeps finds them.
find_program(KAVRO_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(KAVRO_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1, zlib1g")
endif()
# The client of each dialect, by its Debian 12 package.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "mariadb-client | default-mysql-client, postgresql-client, sqlite3")
include(CPack)
