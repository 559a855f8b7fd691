# Debian's hardening flags for the programs and modules of a package: what
# dpkg-buildflags gives with every hardening feature on, which adds
# -Wl,-z,now (all symbols bound at start, so the GOT can be read-only) to
# -Wl,-z,relro, -fstack-protector-strong, -D_FORTIFY_SOURCE=2 and
# -Werror=format-security. On by default in a tree configured for /usr, the
# one a package can be made from.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr" AND BRISVALE_SANITIZE STREQUAL "" AND NOT BRISVALE_FUZZ)
  set(brisvale_debian_flags_default ON)
else()
  set(brisvale_debian_flags_default OFF)
endif()
option(BRISVALE_DEBIAN_BUILD_FLAGS "Build with the hardening flags of dpkg-buildflags (hardening=+all)"
       ${brisvale_debian_flags_default})

if(BRISVALE_DEBIAN_BUILD_FLAGS)
  find_program(DPKG_BUILDFLAGS dpkg-buildflags REQUIRED)
  # The flags for each kind of compile and link. CPPFLAGS go with both
  # compilers; the optimisation level stays the build type's.
  function(brisvale_buildflags name out)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
                            ${DPKG_BUILDFLAGS} --get ${name}
                    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    string(REGEX REPLACE "(^| )-O[0-9s]( |$)" " " flags "${flags}")
    set(${out} "${flags}" PARENT_SCOPE)
  endfunction()
  brisvale_buildflags(CPPFLAGS debian_cppflags)
  brisvale_buildflags(CFLAGS debian_cflags)
  brisvale_buildflags(CXXFLAGS debian_cxxflags)
  brisvale_buildflags(LDFLAGS debian_ldflags)
  string(APPEND CMAKE_C_FLAGS " ${debian_cppflags} ${debian_cflags}")
  string(APPEND CMAKE_CXX_FLAGS " ${debian_cppflags} ${debian_cxxflags}")
  foreach(kind EXE SHARED MODULE)
    string(APPEND CMAKE_${kind}_LINKER_FLAGS " ${debian_ldflags}")
  endforeach()
  if(NOT debian_ldflags MATCHES "-z,now")
    message(FATAL_ERROR "dpkg-buildflags gave no -Wl,-z,now: ${debian_ldflags}")
  endif()
endif()
