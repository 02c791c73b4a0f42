# CPack's External generator runs this script after staging the install tree: it builds the
# Windows installer from the staged program with wixl (Debian package wixl).
find_program(WIXL wixl REQUIRED)
# wixl takes a source path relative to where it runs: it runs in the staged tree.
set(QUORVAN_MSI_PROGRAM quorvanCert.exe)
set(PROJECT_VERSION ${CPACK_PACKAGE_VERSION})
configure_file(${CPACK_QUORVAN_WXS_TEMPLATE} ${CPACK_TOPLEVEL_DIRECTORY}/quorvanCert.wxs @ONLY)
set(msi ${CPACK_TOPLEVEL_DIRECTORY}/${CPACK_PACKAGE_FILE_NAME}.msi)
execute_process(
  COMMAND ${WIXL} -a x64 -o ${msi} ${CPACK_TOPLEVEL_DIRECTORY}/quorvanCert.wxs
  WORKING_DIRECTORY ${CPACK_TEMPORARY_DIRECTORY}
  RESULT_VARIABLE result)
if(NOT result EQUAL 0 OR NOT EXISTS ${msi})
  message(FATAL_ERROR "wixl failed (${result})")
endif()
set(CPACK_EXTERNAL_BUILT_PACKAGES ${msi})
