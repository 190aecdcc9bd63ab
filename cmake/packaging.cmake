# What `cmake --install` lays out and what the .deb carries: the two programs,
# the systemd template unit with its system user, and the documentation with
# the example group. `scripts/package` builds the .deb from the release preset.
include(GNUInstallDirs)

set(CORVANE_DOC_DIR "${CMAKE_INSTALL_DATAROOTDIR}/doc/corvane-managerd")
# Relative to the prefix, so that a /usr prefix gives the vendor directories
# systemd reads (/usr/lib/systemd/system, /usr/lib/sysusers.d).
set(CORVANE_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
  "Where the systemd unit is installed, below the prefix")
set(CORVANE_SYSUSERS_DIR "lib/sysusers.d" CACHE STRING
  "Where the sysusers.d file is installed, below the prefix")

install(TARGETS corvane-managerd corvane-managerctl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES contrib/systemd/corvane-managerd@.service DESTINATION ${CORVANE_SYSTEMD_UNIT_DIR})
install(FILES contrib/systemd/corvane.conf DESTINATION ${CORVANE_SYSUSERS_DIR})
install(FILES README.md DESTINATION ${CORVANE_DOC_DIR})
install(FILES examples/README.md examples/r1.json examples/r2.json examples/r3.json
  DESTINATION ${CORVANE_DOC_DIR}/examples)

set(CORVANE_PACKAGE_MAINTAINER "corvane maintainers <maintainers@corvane.invalid>" CACHE STRING
  "The Maintainer field of the .deb")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME corvane-managerd)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${CORVANE_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "replica daemon of a statically declared, replicated manager")
set(CPACK_PACKAGE_DESCRIPTION
  "corvane-managerd keeps one replica of a replicated manager: observations in the scopes it owns, \
an append-only, tamper-evident SQLite history, and HMAC-authenticated replication with its \
statically declared peers. corvane-managerctl talks to a replica over its private control socket. \
A systemd template unit runs one replica per instance.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CORVANE_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# dpkg-shlibdeps finds libc6, libstdc++6, libsqlite3-0 and libssl3 from the
# binaries themselves; passwd provides useradd where systemd-sysusers is absent.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "passwd")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "systemd")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  "${PROJECT_SOURCE_DIR}/contrib/debian/postinst;${PROJECT_SOURCE_DIR}/contrib/debian/prerm;${PROJECT_SOURCE_DIR}/contrib/debian/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

if(CORVANE_BUILD_TESTS AND NOT CORVANE_TEST_EXECUTABLES)
  set(unit "${PROJECT_SOURCE_DIR}/contrib/systemd/corvane-managerd@.service")
  add_test(NAME systemd.unit_verifies
    COMMAND "${PROJECT_SOURCE_DIR}/tests/packaging/verify_unit" "${unit}"
            $<TARGET_FILE:corvane-managerd> $<TARGET_FILE:corvane-managerctl>)
  add_test(NAME systemd.unit_commands
    COMMAND "${PROJECT_SOURCE_DIR}/tests/packaging/unit_commands" "${unit}"
            $<TARGET_FILE:corvane-managerd> $<TARGET_FILE:corvane-managerctl>
            "${PROJECT_SOURCE_DIR}/examples/r1.json")
  set_tests_properties(systemd.unit_verifies systemd.unit_commands PROPERTIES
    SKIP_RETURN_CODE 77 TIMEOUT 120)
endif()
