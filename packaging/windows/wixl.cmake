# CPack's External generator runs this script after staging the install tree: it builds the
# Windows installer from the staged program with wixl (Debian package wixl), finishes it with
# msibuild (Debian package msitools) where wixl falls short, and signs it (sign.sh).
find_program(WIXL wixl REQUIRED)
find_program(MSIBUILD msibuild REQUIRED)
# wixl takes a source path relative to where it runs: it runs in the staged tree.
set(QUORVAN_MSI_PROGRAM quorvanCert.exe)
# The DLL of the installer's checks of its properties, from the build (it is not installed).
if(NOT EXISTS ${CPACK_QUORVAN_INSTALLER_CHECKS})
  message(FATAL_ERROR "The installer's checks ${CPACK_QUORVAN_INSTALLER_CHECKS} are not built")
endif()
file(RELATIVE_PATH QUORVAN_MSI_CHECKS ${CPACK_TEMPORARY_DIRECTORY} ${CPACK_QUORVAN_INSTALLER_CHECKS})
file(RELATIVE_PATH QUORVAN_MSI_ICON ${CPACK_TEMPORARY_DIRECTORY} ${CPACK_QUORVAN_ICON})
set(PROJECT_VERSION ${CPACK_PACKAGE_VERSION})

# The product's codes are name-based UUIDs (SHA-1, RFC 4122) in the UpgradeCode's namespace, so
# that the same source makes the same package: the ProductCode from the version as Windows
# Installer compares it (its first three fields), the same for every build of one version; the
# PackageCode (below) from the finished package's content, different for every package that
# differs in anything.
file(READ ${CPACK_QUORVAN_WXS_TEMPLATE} template)
if(NOT template MATCHES "UpgradeCode=\"([0-9A-Fa-f-]+)\"")
  message(FATAL_ERROR "No UpgradeCode in ${CPACK_QUORVAN_WXS_TEMPLATE}")
endif()
set(upgrade_code ${CMAKE_MATCH_1})
string(REGEX MATCH "^[0-9]+\\.[0-9]+\\.[0-9]+" compared_version ${PROJECT_VERSION})
string(UUID QUORVAN_PRODUCT_CODE NAMESPACE ${upgrade_code} NAME "ProductCode ${compared_version}"
       TYPE SHA1 UPPER)

configure_file(${CPACK_QUORVAN_WXS_TEMPLATE} ${CPACK_TOPLEVEL_DIRECTORY}/quorvanCert.wxs @ONLY)
set(msi ${CPACK_TOPLEVEL_DIRECTORY}/${CPACK_PACKAGE_FILE_NAME}.msi)
# wixl writes the clock's time as the package's creation and last saving (its summary
# information): given SOURCE_DATE_EPOCH, it runs under faketime (Debian package faketime) with
# the clock stopped at that time. The cabinet's file times are the staged files' (set to the same
# time by staged_tree.cmake), in the time zone of the run, UTC.
set(clock)
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  find_program(FAKETIME faketime REQUIRED)
  string(TIMESTAMP stopped "%Y-%m-%d %H:%M:%S" UTC)  # SOURCE_DATE_EPOCH's time
  set(clock ${CMAKE_COMMAND} -E env TZ=UTC ${FAKETIME} -f "${stopped}")
endif()
execute_process(
  COMMAND ${clock} ${WIXL} -a x64 -o ${msi} ${CPACK_TOPLEVEL_DIRECTORY}/quorvanCert.wxs
  WORKING_DIRECTORY ${CPACK_TEMPORARY_DIRECTORY}
  RESULT_VARIABLE result)
if(NOT result EQUAL 0 OR NOT EXISTS ${msi})
  message(FATAL_ERROR "wixl failed (${result})")
endif()

# wixl 0.101 ignores Execute="rollback": the actions are written as deferred, and get the
# rollback flag (msidbCustomActionTypeRollback, 0x100) here.
find_program(MSIINFO msiinfo REQUIRED)
# Runs the `sql` of msibuild on the package, then reads `table` back and stops the build unless
# a row matches `expected` (msibuild says nothing of an UPDATE that changed no row).
function(msi_update msi sql table expected what)
  execute_process(COMMAND ${MSIBUILD} ${msi} -q "${sql}" RESULT_VARIABLE result)
  execute_process(COMMAND ${MSIINFO} export ${msi} ${table} OUTPUT_VARIABLE rows)
  if(NOT result EQUAL 0 OR NOT rows MATCHES "${expected}")
    message(FATAL_ERROR "Could not ${what} (msibuild ${result}):\n${rows}")
  endif()
endfunction()
function(custom_action_type msi action out)
  execute_process(COMMAND ${MSIINFO} export ${msi} CustomAction OUTPUT_VARIABLE actions
                  RESULT_VARIABLE result)
  if(NOT result EQUAL 0 OR NOT actions MATCHES "\n${action}\t([0-9]+)\t")
    message(FATAL_ERROR "No custom action ${action} in ${msi} (msiinfo ${result}):\n${actions}")
  endif()
  set(${out} ${CMAKE_MATCH_1} PARENT_SCOPE)
endfunction()
foreach(action UnregisterServiceOnRollback RestorePreviousVersion RestorePreviousDocuments)
  custom_action_type(${msi} ${action} deferred)
  math(EXPR rollback "${deferred} | 0x100")
  msi_update(${msi} "UPDATE `CustomAction` SET `Type` = ${rollback} WHERE `Action` = '${action}'"
             CustomAction "\n${action}\t${rollback}\t" "make ${action} a rollback action")
endforeach()

# wixl 0.101 leaves the File row's Version empty: the program's own (its version resource's four
# numbers), so that Windows Installer compares versions, as it does for every versioned file,
# when it decides whether to replace the installed program.
set(file_version ${CPACK_PACKAGE_VERSION})
string(REGEX MATCHALL "\\." dots "${file_version}")
list(LENGTH dots dots)
if(dots EQUAL 2)
  string(APPEND file_version ".0")
endif()
msi_update(${msi} "UPDATE `File` SET `Version` = '${file_version}' WHERE `File` = 'ProgramExe'"
           File "\nProgramExe\t[^\t]*\t[^\t]*\t[^\t]*\t${file_version}\t"
           "set the program's file version")

# wixl 0.101 knows neither a component's Condition nor Permanent: the values AllowedOrigins,
# ListenAddresses and AllowedOriginsReportOnly are each written only when their property
# (ALLOWEDORIGINS, LISTENADDRESSES, ALLOWEDORIGINSREPORTONLY) holds something, and never removed
# by Windows Installer (msidbComponentAttributesPermanent, 0x10), lest an upgrade's removal of the
# older version delete them.
execute_process(COMMAND ${MSIINFO} export ${msi} Component OUTPUT_VARIABLE components)
foreach(setting AllowedOrigins:ALLOWEDORIGINS ListenAddresses:LISTENADDRESSES
                AllowedOriginsReportOnly:ALLOWEDORIGINSREPORTONLY)
  string(REPLACE ":" ";" setting ${setting})
  list(GET setting 0 component)
  list(GET setting 1 condition)
  if(NOT components MATCHES "\n${component}\t[^\t]*\t[^\t]*\t([0-9]+)\t")
    message(FATAL_ERROR "No component ${component} in ${msi}:\n${components}")
  endif()
  math(EXPR permanent "${CMAKE_MATCH_1} | 0x10")
  msi_update(${msi}
    "UPDATE `Component` SET `Condition` = '${condition}', `Attributes` = ${permanent} WHERE `Component` = '${component}'"
    Component "\n${component}\t[^\t]*\t[^\t]*\t${permanent}\t${condition}\t"
    "set the condition and attributes of ${component}")
endforeach()

# wixl 0.101 ignores a Property's Secure: ALLOWEDORIGINS, LISTENADDRESSES and
# ALLOWEDORIGINSREPORTONLY join the properties that Windows Installer hands from the client to the
# elevated installation, lest a value given on the command line of an installation with its user
# interface be dropped there.
execute_process(COMMAND ${MSIINFO} export ${msi} Property OUTPUT_VARIABLE properties)
if(NOT properties MATCHES "\nSecureCustomProperties\t([^\r\n]*)")
  message(FATAL_ERROR "No SecureCustomProperties in ${msi}:\n${properties}")
endif()
set(secure "ALLOWEDORIGINS;LISTENADDRESSES;ALLOWEDORIGINSREPORTONLY;${CMAKE_MATCH_1}")
msi_update(${msi}
  "UPDATE `Property` SET `Value` = '${secure}' WHERE `Property` = 'SecureCustomProperties'"
  Property "\nSecureCustomProperties\tALLOWEDORIGINS;LISTENADDRESSES;ALLOWEDORIGINSREPORTONLY;"
  "make the settings' properties secure")

# The PackageCode (the summary information's revision number, which wixl draws at random): from
# the package as finished, with a fixed revision number in its place.
function(summary_field msi field out)
  execute_process(COMMAND ${MSIINFO} suminfo ${msi} OUTPUT_VARIABLE summary RESULT_VARIABLE result)
  if(NOT result EQUAL 0 OR NOT summary MATCHES "\n${field}: ([^\n]*)")
    message(FATAL_ERROR "No ${field} in the summary of ${msi} (msiinfo ${result}):\n${summary}")
  endif()
  set(${out} ${CMAKE_MATCH_1} PARENT_SCOPE)
endfunction()
function(set_package_code msi code)
  summary_field(${msi} Subject subject)
  summary_field(${msi} Author author)
  summary_field(${msi} Template platforms)
  execute_process(COMMAND ${MSIBUILD} ${msi} -s "${subject}" "${author}" "${platforms}" "{${code}}"
                  RESULT_VARIABLE result)
  summary_field(${msi} "Revision number \\(UUID\\)" written)
  if(NOT result EQUAL 0 OR NOT written STREQUAL "{${code}}")
    message(FATAL_ERROR "Could not set the PackageCode ${code} (msibuild ${result}): ${written}")
  endif()
endfunction()
set_package_code(${msi} 00000000-0000-0000-0000-000000000000)
file(SHA256 ${msi} content)
string(UUID package_code NAMESPACE ${upgrade_code} NAME "PackageCode ${PROJECT_VERSION} ${content}"
       TYPE SHA1 UPPER)
set_package_code(${msi} ${package_code})
message(STATUS "ProductCode {${QUORVAN_PRODUCT_CODE}}, PackageCode {${package_code}}")

# Signed last, once nothing changes the package any more (when a key is given; see sign.sh).
execute_process(COMMAND bash ${CPACK_QUORVAN_SIGN_SCRIPT} ${msi} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "Signing ${msi} failed")
endif()
set(CPACK_EXTERNAL_BUILT_PACKAGES ${msi})
