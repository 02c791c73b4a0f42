# CPack runs this after staging the install tree (with the program stripped) and before it makes
# the zip or the .msi from that tree. Both packages carry one and the same program: the first
# package's staging stores its stripped program, signed when scripts/package.sh's signing
# variables name a key (sign.sh does nothing otherwise), and the second package's staging takes
# that file in place of its own, since a second signature (or a second strip) would make a
# second program of one version, one that an allow-list by hash would not know. The stored
# program is named by the built program's SHA-256 and by how it is signed, so that CPack run
# again in the same folder after a new build or with another key never takes an older one.
set(program ${CPACK_TEMPORARY_INSTALL_DIRECTORY}/quorvanCert.exe)
if(NOT EXISTS ${program})
  message(FATAL_ERROR "No program to sign at ${program}")
endif()
if(NOT EXISTS ${CPACK_QUORVAN_PROGRAM})
  message(FATAL_ERROR "The built program ${CPACK_QUORVAN_PROGRAM} is not there")
endif()
execute_process(COMMAND bash ${CPACK_QUORVAN_SIGN_SCRIPT} check OUTPUT_VARIABLE signing
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "The signing variables are not complete: ${signing}")
endif()
file(SHA256 ${CPACK_QUORVAN_PROGRAM} built)
string(SHA256 signing "${signing}")
# CPACK_TOPLEVEL_DIRECTORY is the generator's own folder: its parent is shared by both.
get_filename_component(shared_dir ${CPACK_TOPLEVEL_DIRECTORY} DIRECTORY)
string(SUBSTRING ${signing} 0 16 signing)
set(shared ${shared_dir}/quorvanCert-${built}-${signing}.exe)
if(EXISTS ${shared})
  file(COPY_FILE ${shared} ${program})
  message(STATUS "The program of the other package: ${shared}")
  return()
endif()
execute_process(COMMAND bash ${CPACK_QUORVAN_SIGN_SCRIPT} ${program} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "Signing ${program} failed")
endif()
file(COPY_FILE ${program} ${shared}.new)
file(RENAME ${shared}.new ${shared})
