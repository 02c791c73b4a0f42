# The Linux program is hardened as Debian hardens its packages: a strong stack protector,
# fortified C library calls, relocations read-only and bound at load (RELRO, BIND_NOW), a
# position-independent executable. The flags come from dpkg-buildflags, where the machine has
# it, so that they follow what the distribution does (hardening=+all, less what dpkg-buildflags
# gives without it: its optimisation and debugging flags stay the build type's); elsewhere they
# are the same flags as bookworm's dpkg-buildflags gives.
find_program(DPKG_BUILDFLAGS dpkg-buildflags)

# The flags of one kind (CPPFLAGS, CXXFLAGS, LDFLAGS) with the hardening features set `features`.
function(quorvan_buildflags kind features out)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=${features}
            DEB_BUILD_OPTIONS= ${DPKG_BUILDFLAGS} --get ${kind}
    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "dpkg-buildflags --get ${kind} failed")
  endif()
  separate_arguments(flags UNIX_COMMAND "${flags}")
  set(${out} ${flags} PARENT_SCOPE)
endfunction()

# What hardening=+all adds to the flags of `kind`.
function(quorvan_hardening_flags kind out)
  quorvan_buildflags(${kind} +all with)
  quorvan_buildflags(${kind} -all without)
  list(REMOVE_ITEM with ${without})
  set(${out} ${with} PARENT_SCOPE)
endfunction()

if(DPKG_BUILDFLAGS)
  quorvan_hardening_flags(CPPFLAGS QUORVAN_HARDENING_CPPFLAGS)
  quorvan_hardening_flags(CXXFLAGS QUORVAN_HARDENING_CXXFLAGS)
  quorvan_hardening_flags(LDFLAGS QUORVAN_HARDENING_LDFLAGS)
else()
  set(QUORVAN_HARDENING_CPPFLAGS -D_FORTIFY_SOURCE=2)
  set(QUORVAN_HARDENING_CXXFLAGS -fstack-protector-strong -Wformat -Werror=format-security)
  set(QUORVAN_HARDENING_LDFLAGS -Wl,-z,relro -Wl,-z,now)
endif()
# One more that Debian's later dpkg-buildflags give: probes of each page a large stack frame
# takes (stack clash). Not their control-flow protection (-fcf-protection): the C++ runtime
# linked in is built without it, and a program is protected only when every part of it is.
include(CheckCXXCompilerFlag)
foreach(flag -fstack-clash-protection)
  string(MAKE_C_IDENTIFIER "QUORVAN_HAS${flag}" supported)
  check_cxx_compiler_flag(${flag} ${supported})
  if(${supported} AND NOT flag IN_LIST QUORVAN_HARDENING_CXXFLAGS)
    list(APPEND QUORVAN_HARDENING_CXXFLAGS ${flag})
  endif()
endforeach()
# A compiler that does not make position-independent executables by default is asked to.
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
include(CheckPIESupported)
check_pie_supported()

# _FORTIFY_SOURCE is defined by the compiler's command line only: a compiler that defines it
# itself (Ubuntu's, with another level) would warn of the redefinition, an error here.
add_compile_options(-U_FORTIFY_SOURCE ${QUORVAN_HARDENING_CPPFLAGS} ${QUORVAN_HARDENING_CXXFLAGS})
add_link_options(${QUORVAN_HARDENING_LDFLAGS})
list(JOIN QUORVAN_HARDENING_CPPFLAGS " " shown_cppflags)
list(JOIN QUORVAN_HARDENING_CXXFLAGS " " shown_cxxflags)
list(JOIN QUORVAN_HARDENING_LDFLAGS " " shown_ldflags)
message(STATUS "Hardening: ${shown_cppflags} ${shown_cxxflags} ${shown_ldflags}")
