# Debian packages made by CPack from the install, one per component:
#   runtime      libboardlink1       the shared library, under its SONAME
#   development  libboardlink-dev    header, CMake package, pkg-config file, unversioned link, libboardlink(3)
#                                    and the pages of docs/ that it names
#   tools        boardlink-tools     boardctl, boardsim, their manual pages and completions, and the
#                                    pages of docs/ and the example configuration that those pages name;
#                                    their systemd units with settings in /etc/boardlink, and the
#                                    Prometheus rules and Grafana dashboard of examples/
#   python       python3-boardlink   the Python package for the system's Python (BOARDLINK_INSTALL_PYTHON)
# The deb preset configures a build for them: cpack --preset deb.
set(BOARDLINK_PACKAGE_MAINTAINER "boardlink maintainers <maintainers@users.noreply.c-seed-400c9b02.example>"
    CACHE STRING "The Maintainer field of the Debian packages")

set(runtime_package libboardlink${PROJECT_VERSION_MAJOR})
set(package_names runtime ${runtime_package} development libboardlink-dev tools boardlink-tools python python3-boardlink)

# Every package carries its copyright file and changelog, as Debian asks.
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in ${CMAKE_BINARY_DIR}/debian/changelog @ONLY)
execute_process(COMMAND gzip -9 --no-name --stdout ${CMAKE_BINARY_DIR}/debian/changelog
                OUTPUT_FILE ${CMAKE_BINARY_DIR}/debian/changelog.gz COMMAND_ERROR_IS_FATAL ANY)
set(components runtime development tools)
if(BOARDLINK_INSTALL_PYTHON)
  list(APPEND components python)
endif()
foreach(component IN LISTS components)
  list(FIND package_names ${component} position)
  math(EXPR position "${position} + 1")
  list(GET package_names ${position} package)
  string(TOUPPER ${component} COMPONENT)
  set(CPACK_DEBIAN_${COMPONENT}_PACKAGE_NAME ${package})
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/copyright ${CMAKE_BINARY_DIR}/debian/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME boardlink)
set(CPACK_PACKAGE_VENDOR "the boardlink developers")
# MIT: LICENSE, and the copyright file of every package in Debian's form.
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_CONTACT "${BOARDLINK_PACKAGE_MAINTAINER}")
# Each package's description below starts with its own summary line.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_COMPONENTS_ALL ${components})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# Dependencies between the packages, at the exact version; dpkg-shlibdeps
# adds those of the binaries on the system's libraries.
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# boardctl's libboardlink.so.1 is the one this build made: dpkg-shlibdeps
# finds it there, and its package comes from the line above.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/src)

set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "control of network-attached test boards (library)
boardlink drives network-attached hardware test boards over TCP: raw
16-bit registers, the supply of the module under test and the noise on
it, supply currents, voltages and temperature, EEPROM bytes, I2C
transfers on the module's bus, and the board's own IPv4 settings, for up
to 1024 boards at once.

This package holds the shared library.")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# dpkg's ldconfig trigger, which Debian asks of every shared library package,
# beside the calls to ldconfig that CPack writes into its maintainer scripts.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/triggers)

set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION "control of network-attached test boards (development files)
boardlink drives network-attached hardware test boards over TCP.

This package holds what a test application is built with: the header
boardlink.h, the CMake package (find_package(boardlink)), the pkg-config
file and the manual page libboardlink(3).")
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS runtime)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)

set(CPACK_COMPONENT_TOOLS_DESCRIPTION "boardctl and boardsim: drive and emulate test boards
boardctl drives a network-attached test board from the shell through the
boardlink library: registers, supply, monitors, EEPROM, I2C and the
board's network settings, with JSON output for scripts.

boardsim emulates any number of boards on loopback, for writing and
testing test applications before the hardware is at hand.")
set(CPACK_COMPONENT_TOOLS_DEPENDS runtime)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION electronics)
# The services' settings in /etc/boardlink are the administrator's: dpkg keeps their changes.
file(WRITE ${CMAKE_BINARY_DIR}/debian/tools/conffiles
     "${CMAKE_INSTALL_FULL_SYSCONFDIR}/boardlink/boards.txt\n${CMAKE_INSTALL_FULL_SYSCONFDIR}/boardlink/boardsim.conf\n"
     "${CMAKE_INSTALL_FULL_SYSCONFDIR}/boardlink/metrics.conf\n")
set(CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/debian/tools/conffiles)

set(CPACK_COMPONENT_PYTHON_DESCRIPTION "control of network-attached test boards (Python 3)
boardlink drives network-attached hardware test boards over TCP.

This package holds the Python 3 binding, over the shared library, and the
pytest plugin boardlink.testing.")
set(CPACK_COMPONENT_PYTHON_DEPENDS runtime)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3:any")
# The pytest plugin needs pytest, python3 -m boardlink.plot matplotlib, and
# boardlink.labgrid labgrid.
set(CPACK_DEBIAN_PYTHON_PACKAGE_SUGGESTS "python3-pytest, python3-matplotlib, python3-labgrid")
set(CPACK_DEBIAN_PYTHON_PACKAGE_SHLIBDEPS OFF)
# The modules are compiled at install and their caches removed before removal.
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/python-postinst ${CMAKE_BINARY_DIR}/debian/python/postinst COPYONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/python-prerm ${CMAKE_BINARY_DIR}/debian/python/prerm COPYONLY)
set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/debian/python/postinst ${CMAKE_BINARY_DIR}/debian/python/prerm)
set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
