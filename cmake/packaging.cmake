# Install rules and packages, built by CPack from the same project:
#   Linux build:   cpack          -> quorvancert_<version>_<arch>.deb
#   Windows build: cpack          -> quorvanCert-<version>-win64.zip (with INSTALL.txt) and
#                                    quorvanCert-<version>-win64.msi (wixl, CPack's External
#                                    generator), both signed when a key is given
# scripts/package.sh builds both and leaves the three packages in one folder.

set(CPACK_PACKAGE_NAME quorvanCert)
set(CPACK_PACKAGE_VENDOR quorvanCert)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Gives web pages the PC's certificate key, on TCP port 9999")
set(CPACK_PACKAGE_CHECKSUM SHA256)
set(CPACK_STRIP_FILES ON)
set(QUORVAN_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)

if(WIN32)
  install(TARGETS quorvanCert RUNTIME DESTINATION .)
  # The text for those who install by hand, with Windows line ends.
  file(READ ${QUORVAN_PACKAGING_DIR}/windows/INSTALL.txt.in manual)
  string(CONFIGURE "${manual}" manual @ONLY)
  string(REPLACE "\n" "\r\n" manual "${manual}")
  file(WRITE ${CMAKE_BINARY_DIR}/INSTALL.txt "${manual}")
  install(FILES ${CMAKE_BINARY_DIR}/INSTALL.txt DESTINATION .)

  set(CPACK_GENERATOR "ZIP;External")
  set(CPACK_SYSTEM_NAME win64)
  set(CPACK_PACKAGE_FILE_NAME ${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-win64)
  # The installer takes only the program from the staged tree.
  set(CPACK_EXTERNAL_ENABLE_STAGING ON)
  set(CPACK_EXTERNAL_PACKAGE_SCRIPT ${QUORVAN_PACKAGING_DIR}/windows/wixl.cmake)
  set(CPACK_QUORVAN_WXS_TEMPLATE ${QUORVAN_PACKAGING_DIR}/windows/quorvanCert.wxs.in)
  # The installer's checks of its properties, embedded in the .msi (not installed).
  set(CPACK_QUORVAN_INSTALLER_CHECKS ${CMAKE_BINARY_DIR}/src/quorvanInstallerChecks.dll)
  # Authenticode signatures when the packager gives a key (see packaging/windows/sign.sh): the
  # staged program before either package is made of it, the .msi once built (wixl.cmake).
  set(CPACK_QUORVAN_SIGN_SCRIPT ${QUORVAN_PACKAGING_DIR}/windows/sign.sh)
  set(CPACK_PRE_BUILD_SCRIPTS ${QUORVAN_PACKAGING_DIR}/windows/sign_program.cmake)
else()
  set(CPACK_PACKAGING_INSTALL_PREFIX /)
  install(TARGETS quorvanCert RUNTIME DESTINATION opt/quorvanCert)
  # The unit /install would write for the program in /opt/quorvanCert.
  file(READ ${QUORVAN_UNIT_TEMPLATE} unit)
  string(REPLACE "@DESCRIPTION@" quorvanCertification unit "${unit}")
  string(REPLACE "@PROGRAM@" "\"/opt/quorvanCert/quorvanCert\"" unit "${unit}")
  string(REPLACE "@PROGRAM_DIR@" "\"/opt/quorvanCert\"" unit "${unit}")
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/quorvanCertification.service CONTENT "${unit}"
       @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/quorvanCertification.service DESTINATION lib/systemd/system)

  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_PACKAGE_NAME quorvancert)  # Debian package names are lower case
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "quorvanCert developers <quorvancert@localhost>")
  set(CPACK_DEBIAN_PACKAGE_SECTION net)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # The maintainer scripts enable, start and stop the unit with deb-systemd-helper and
  # deb-systemd-invoke.
  set(CPACK_DEBIAN_PACKAGE_DEPENDS init-system-helpers)
  string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
      "The service answers plain HTTP on TCP port 9999, on every local address, to scripts in "
      "web pages of any origin. It runs as the systemd unit quorvanCertification, from "
      "/opt/quorvanCert, where it keeps its key file mirtasolvend.tbl. Removing the package "
      "keeps the key file; purging it removes the key file too.")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
      ${QUORVAN_PACKAGING_DIR}/deb/postinst
      ${QUORVAN_PACKAGING_DIR}/deb/prerm
      ${QUORVAN_PACKAGING_DIR}/deb/postrm)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
endif()

include(CPack)
