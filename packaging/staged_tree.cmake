# CPack runs this, the last of its scripts before it makes a package of the staged install tree,
# so that the packages carry the same tree whoever makes them, whenever and with whatever umask:
# every staged folder gets the permissions rwxr-xr-x (CPack makes the folders above the installed
# files with the packager's umask; the files have theirs from install()), and every staged file
# and folder the time SOURCE_DATE_EPOCH (packaging/source_date_epoch.sh), which the .deb's tar
# members, the zip's entries and the .msi's cabinet carry in place of the time of the build.
# Without SOURCE_DATE_EPOCH (CPack run by hand) the times stay as they are.
set(staging ${CPACK_TEMPORARY_INSTALL_DIRECTORY})
file(GLOB_RECURSE staged LIST_DIRECTORIES true ${staging}/*)
set(folders ${staging})
foreach(path IN LISTS staged)
  if(IS_DIRECTORY ${path} AND NOT IS_SYMLINK ${path})
    list(APPEND folders ${path})
  endif()
endforeach()
execute_process(COMMAND chmod 0755 ${folders} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "Could not set the permissions of the staged folders")
endif()
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  return()
endif()
execute_process(COMMAND touch -h -d @$ENV{SOURCE_DATE_EPOCH} ${staging} ${staged}
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "Could not set the staged files' times to SOURCE_DATE_EPOCH")
endif()
