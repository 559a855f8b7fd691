# Run by CPack between installing into its staging folder and archiving it:
# what a Debian package holds beyond the install, done as debhelper does it.
#  - The Debian changelog, compressed with gzip -9n, beside the copyright file
#    (changelog.gz: the package is native).
#  - No .comment or .note sections in programs and modules (dh_strip removes
#    them too): compiler version strings that no one reads at run time.
file(GLOB_RECURSE copyright "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/share/doc/brisvale/copyright")
if(NOT copyright)
  message(FATAL_ERROR "no share/doc/brisvale/copyright in ${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
endif()
get_filename_component(documents "${copyright}" DIRECTORY)
execute_process(COMMAND gzip -9nc "${CPACK_BRISVALE_CHANGELOG}"
                OUTPUT_FILE "${documents}/changelog.gz" COMMAND_ERROR_IS_FATAL ANY)
file(CHMOD "${documents}/changelog.gz" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

file(GLOB_RECURSE entries "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
foreach(entry IN LISTS entries)
  if(IS_SYMLINK "${entry}")
    continue()
  endif()
  file(READ "${entry}" magic LIMIT 4 HEX)
  if(magic STREQUAL "7f454c46")  # ELF
    execute_process(COMMAND "${CPACK_BRISVALE_OBJCOPY}" --remove-section=.comment --remove-section=.note "${entry}"
                    COMMAND_ERROR_IS_FATAL ANY)
  endif()
endforeach()
