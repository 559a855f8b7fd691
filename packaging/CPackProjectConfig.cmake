# Read by CPack when it makes a package. The programs look for their modules
# under the prefix the tree was configured with, so a Debian package (whose
# files go under /usr) is only right when that prefix is /usr.
if(CPACK_GENERATOR STREQUAL "DEB" AND NOT CPACK_BRISVALE_CONFIGURED_PREFIX STREQUAL "/usr")
  message(FATAL_ERROR "The Debian package needs a tree configured with -DCMAKE_INSTALL_PREFIX=/usr "
                      "(this one has ${CPACK_BRISVALE_CONFIGURED_PREFIX}).")
endif()
