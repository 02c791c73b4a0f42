# Run by cmake --install (and by CPack, which installs the same way): installs the systemd unit
# for the program where this install puts it, <prefix>/opt/quorvanCert/quorvanCert, so that the
# unit runs what was installed whatever the prefix. The key file lives beside the program, so the
# program keeps a folder of its own under every prefix. The unit goes to <prefix>/lib/systemd/
# system, where systemd reads it for the prefixes /, /usr and /usr/local (CMake's default);
# under another prefix it is installed all the same, and the install says how to enable it.
#
# Set by packaging.cmake before this runs: QUORVAN_UNIT_TEMPLATE (the unit with its
# placeholders), QUORVAN_UNIT_DESCRIPTION and QUORVAN_UNIT_BUILD_DIR (where the filled-in unit is
# written before it is installed).

# CPack installs the package's tree, whose prefix is /, with an empty prefix under DESTDIR.
set(prefix "${CMAKE_INSTALL_PREFIX}")
if(NOT prefix STREQUAL "" AND NOT IS_ABSOLUTE "${prefix}")
  message(FATAL_ERROR "The install prefix \"${prefix}\" is relative: the systemd unit must name "
                      "its program by an absolute path (cmake --install ... --prefix /usr/local)")
endif()
cmake_path(NORMAL_PATH prefix)
string(REGEX REPLACE "/+$" "" prefix "${prefix}")  # "/" becomes "", "/usr/local/" "/usr/local"

set(program_dir "${prefix}/opt/quorvanCert")
set(program "${program_dir}/quorvanCert")
# systemd cannot run a program whose path holds these, however it is written (as /install checks).
string(ASCII 1 first_control)
string(ASCII 31 last_control)
if(program MATCHES "[\"'\\\\]" OR program MATCHES "[${first_control}-${last_control}]")
  message(FATAL_ERROR "systemd cannot run a program whose path holds quotes, backslashes or "
                      "control characters: \"${program}\"; choose another install prefix")
endif()

# A path as the unit gives it: quoted, since systemd would split it at blanks, and with "%"
# doubled, since systemd expands "%" specifiers even there.
function(quoted_for_unit path out)
  string(REPLACE "%" "%%" path "${path}")
  set(${out} "\"${path}\"" PARENT_SCOPE)
endfunction()
quoted_for_unit("${program}" program_in_unit)
quoted_for_unit("${program_dir}" program_dir_in_unit)

# In one pass, so that a folder whose name holds a placeholder stays as it is.
set(DESCRIPTION "${QUORVAN_UNIT_DESCRIPTION}")
set(PROGRAM "${program_in_unit}")
set(PROGRAM_DIR "${program_dir_in_unit}")
file(READ "${QUORVAN_UNIT_TEMPLATE}" unit)
string(CONFIGURE "${unit}" unit @ONLY)
set(built "${QUORVAN_UNIT_BUILD_DIR}/quorvanCertification.service")
file(WRITE "${built}" "${unit}")

set(unit_dir "${prefix}/lib/systemd/system")
file(INSTALL DESTINATION "${unit_dir}" TYPE FILE FILES "${built}")
if(NOT unit_dir MATCHES "^(/usr|/usr/local)?/lib/systemd/system$")
  message(STATUS "systemd does not read units from ${unit_dir}: enable this one with "
                 "systemctl enable ${unit_dir}/quorvanCertification.service")
endif()
