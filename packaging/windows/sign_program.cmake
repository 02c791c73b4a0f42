# CPack runs this after staging the install tree (with the program stripped) and before it makes
# the zip or the .msi from that tree: the program is signed there, so that both packages carry
# the signed program, when scripts/package.sh's signing variables name a key (sign.sh does
# nothing otherwise). Each package's staging is signed on its own.
set(program ${CPACK_TEMPORARY_INSTALL_DIRECTORY}/quorvanCert.exe)
if(NOT EXISTS ${program})
  message(FATAL_ERROR "No program to sign at ${program}")
endif()
execute_process(COMMAND bash ${CPACK_QUORVAN_SIGN_SCRIPT} ${program} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "Signing ${program} failed")
endif()
