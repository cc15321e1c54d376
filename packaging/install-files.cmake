# Installs the example configuration and the systemd unit. Both name paths that follow the
# prefix given at install time (`cmake --install --prefix`, or /usr when cpack builds the
# package) rather than the one configured, so they are worked out here, at install time.
#
# Set by install(CODE) in CMakeLists.txt: MERITBOOK_PACKAGING_DIR, MERITBOOK_BUILD_DIR,
# MERITBOOK_BINDIR, MERITBOOK_SYSCONFDIR, MERITBOOK_DOCDIR, MERITBOOK_INSTALL_SYSTEMD.

# As GNUInstallDirs does: a /usr prefix keeps its configuration in /etc, not /usr/etc.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(etc_dir "/etc")
else()
  cmake_path(ABSOLUTE_PATH MERITBOOK_SYSCONFDIR BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}"
             OUTPUT_VARIABLE etc_dir)
endif()
set(config_dir "${etc_dir}/portfolio")
cmake_path(ABSOLUTE_PATH MERITBOOK_BINDIR BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}"
           OUTPUT_VARIABLE bin_dir)
cmake_path(ABSOLUTE_PATH MERITBOOK_DOCDIR BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}"
           OUTPUT_VARIABLE doc_dir)

# The configuration holds the token key: readable by root and the service's group only. A
# configuration already there is the administrator's and stays; file(INSTALL) adds DESTDIR.
if(EXISTS "$ENV{DESTDIR}${config_dir}/config.yaml")
  message(STATUS "Keeping: $ENV{DESTDIR}${config_dir}/config.yaml")
else()
  file(INSTALL "${MERITBOOK_PACKAGING_DIR}/config.yaml" DESTINATION "${config_dir}"
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
endif()

if(MERITBOOK_INSTALL_SYSTEMD)
  set(BINDIR "${bin_dir}")
  set(CONFIG "${config_dir}/config.yaml")
  set(DOCDIR "${doc_dir}")
  configure_file("${MERITBOOK_PACKAGING_DIR}/meritbook.service.in"
                 "${MERITBOOK_BUILD_DIR}/meritbook.service" @ONLY)
  configure_file("${MERITBOOK_PACKAGING_DIR}/meritbook.socket"
                 "${MERITBOOK_BUILD_DIR}/meritbook.socket" @ONLY)
  # systemd reads units from <prefix>/lib/systemd/system for the /usr and /usr/local prefixes.
  file(INSTALL "${MERITBOOK_BUILD_DIR}/meritbook.service" "${MERITBOOK_BUILD_DIR}/meritbook.socket"
       DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
endif()
