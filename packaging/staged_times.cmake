# CPack runs this, the last of its scripts before it makes a package of the staged install tree:
# every staged file and folder gets the time SOURCE_DATE_EPOCH (packaging/source_date_epoch.sh),
# which the .deb's tar members, the zip's entries and the .msi's cabinet carry in place of the
# time of the build. Without SOURCE_DATE_EPOCH (CPack run by hand) the times stay as they are.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  return()
endif()
file(GLOB_RECURSE staged LIST_DIRECTORIES true ${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*)
execute_process(COMMAND touch -h -d @$ENV{SOURCE_DATE_EPOCH} ${CPACK_TEMPORARY_INSTALL_DIRECTORY}
                        ${staged} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "Could not set the staged files' times to SOURCE_DATE_EPOCH")
endif()
