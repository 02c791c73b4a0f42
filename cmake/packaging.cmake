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
# Run by CPack on each package's staged tree, the last of its scripts: the same folders'
# permissions whatever the umask, and every staged file's time SOURCE_DATE_EPOCH
# (packaging/source_date_epoch.sh).
set(QUORVAN_STAGED_TREE ${QUORVAN_PACKAGING_DIR}/staged_tree.cmake)

if(WIN32)
  install(TARGETS quorvanCert RUNTIME DESTINATION .)
  # The text for those who install by hand, with Windows line ends.
  file(READ ${QUORVAN_PACKAGING_DIR}/windows/INSTALL.txt.in manual)
  string(CONFIGURE "${manual}" manual @ONLY)
  string(REPLACE "\n" "\r\n" manual "${manual}")
  file(WRITE ${CMAKE_BINARY_DIR}/INSTALL.txt "${manual}")
  install(FILES ${CMAKE_BINARY_DIR}/INSTALL.txt DESTINATION .)
  # The licence and the administrators' document beside the program, as text files Notepad
  # opens, with Windows line ends; the installer puts them in the installation folder too.
  foreach(document LICENSE:LICENSE.txt docs/administrators.md:administrators.txt)
    string(REPLACE ":" ";" document ${document})
    list(GET document 0 from)
    list(GET document 1 to)
    file(READ ${PROJECT_SOURCE_DIR}/${from} text)
    string(REPLACE "\n" "\r\n" text "${text}")
    file(WRITE ${CMAKE_BINARY_DIR}/${to} "${text}")
    install(FILES ${CMAKE_BINARY_DIR}/${to} DESTINATION .)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${from})
  endforeach()

  set(CPACK_GENERATOR "ZIP;External")
  set(CPACK_SYSTEM_NAME win64)
  set(CPACK_PACKAGE_FILE_NAME ${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-win64)
  # The installer takes only the program from the staged tree.
  set(CPACK_EXTERNAL_ENABLE_STAGING ON)
  set(CPACK_EXTERNAL_PACKAGE_SCRIPT ${QUORVAN_PACKAGING_DIR}/windows/wixl.cmake)
  set(CPACK_QUORVAN_WXS_TEMPLATE ${QUORVAN_PACKAGING_DIR}/windows/quorvanCert.wxs.in)
  # The installer's checks of its properties, embedded in the .msi (not installed).
  set(CPACK_QUORVAN_INSTALLER_CHECKS ${CMAKE_BINARY_DIR}/src/quorvanInstallerChecks.dll)
  # The icon Programs and Features shows (the program has it among its resources too).
  set(CPACK_QUORVAN_ICON ${QUORVAN_PACKAGING_DIR}/windows/quorvanCert.ico)
  # Authenticode signatures when the packager gives a key (see packaging/windows/sign.sh): the
  # staged program once, before either package is made of it, the .msi once built (wixl.cmake).
  set(CPACK_QUORVAN_SIGN_SCRIPT ${QUORVAN_PACKAGING_DIR}/windows/sign.sh)
  set(CPACK_QUORVAN_PROGRAM ${CMAKE_BINARY_DIR}/src/quorvanCert.exe)  # as built, unstripped
  set(CPACK_PRE_BUILD_SCRIPTS ${QUORVAN_PACKAGING_DIR}/windows/sign_program.cmake
                              ${QUORVAN_STAGED_TREE})
else()
  set(CPACK_PACKAGING_INSTALL_PREFIX /)
  install(TARGETS quorvanCert RUNTIME DESTINATION opt/quorvanCert)
  # The unit /install would write for the program where this install puts it: made when the
  # install runs, since cmake --install --prefix chooses the prefix only then (the package's is /).
  install(CODE "
    set(QUORVAN_UNIT_TEMPLATE \"${QUORVAN_UNIT_TEMPLATE}\")
    set(QUORVAN_UNIT_DESCRIPTION quorvanCertification)
    set(QUORVAN_UNIT_BUILD_DIR \"${CMAKE_BINARY_DIR}\")")
  install(SCRIPT ${PROJECT_SOURCE_DIR}/cmake/install_unit.cmake)

  # What Debian's policy asks of every package: the licence (copyright), the changelog and the
  # manual page, these two compressed as dpkg's own tools do (gzip -9n: no name, no time, so
  # that the same input makes the same package), and lintian's one exception with its reason.
  set(deb_dir ${QUORVAN_PACKAGING_DIR}/deb)
  set(deb_docs ${CMAKE_BINARY_DIR}/deb-docs)
  file(MAKE_DIRECTORY ${deb_docs})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${deb_dir}/changelog.in
                                                                ${deb_dir}/quorvanCert.8.in)
  foreach(document changelog quorvanCert.8)
    configure_file(${deb_dir}/${document}.in ${deb_docs}/${document} @ONLY)
    execute_process(COMMAND gzip -9n -c ${deb_docs}/${document} OUTPUT_FILE
                            ${deb_docs}/${document}.gz RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "gzip could not compress ${deb_docs}/${document}")
    endif()
  endforeach()
  install(FILES ${deb_dir}/copyright ${deb_docs}/changelog.gz DESTINATION usr/share/doc/quorvancert)
  install(FILES ${deb_docs}/quorvanCert.8.gz DESTINATION usr/share/man/man8)
  install(FILES ${deb_dir}/lintian-overrides DESTINATION usr/share/lintian/overrides
          RENAME quorvancert)

  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_PACKAGE_NAME quorvancert)  # Debian package names are lower case
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(QUORVAN_DEB_MAINTAINER "quorvanCert developers <quorvancert@example.com>" CACHE STRING
      "The .deb's Maintainer: name and mail address of who answers for the package")
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${QUORVAN_DEB_MAINTAINER})
  set(CPACK_DEBIAN_PACKAGE_SECTION net)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # Depends: what dpkg-shlibdeps finds the program linked with. The maintainer scripts' tools
  # (deb-systemd-helper, deb-systemd-invoke) are in init-system-helpers, which is essential:
  # every system has it, so it is not named.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # Wrapped as dpkg shows it, each line within 80 columns.
  string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
      "The service answers plain HTTP on TCP port 9999, on every local address, to\n"
      "scripts in web pages of any origin. It runs as the systemd unit\n"
      "quorvanCertification, from /opt/quorvanCert, where it keeps its key file\n"
      "mirtasolvend.tbl. Removing the package keeps the key file; purging it removes\n"
      "the key file too.")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
      ${QUORVAN_PACKAGING_DIR}/deb/postinst
      ${QUORVAN_PACKAGING_DIR}/deb/prerm
      ${QUORVAN_PACKAGING_DIR}/deb/postrm)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  set(CPACK_PRE_BUILD_SCRIPTS ${QUORVAN_STAGED_TREE})
endif()

include(CPack)
