# What `cmake --install` puts into the prefix, and the Debian package made of
# exactly that (`cmake --build <tree> --target package`).
#
#   bin/brisvale-audio, bin/brisvale-context    the two programs the host starts
#   ${BRISVALE_MODULE_INSTALL_DIR}/lib*.so      modules, loaded on demand
#   ${BRISVALE_MODULE_INSTALL_DIR}/brisvale-audio-helper
#                                               started by bin/brisvale-audio
#   share/doc/brisvale/                         licence and README
#   share/man/man1/brisvale-*.1.gz              manual pages
#
# The programs find their modules (and bin/brisvale-audio its helper) in BRISVALE_MODULE_DIR, which is compiled in
# from the prefix given at configure time: install into that same prefix.

install(TARGETS brisvale-audio RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS brisvale-audio-helper RUNTIME DESTINATION ${BRISVALE_MODULE_INSTALL_DIR})
if(TARGET brisvale-context)
  install(TARGETS brisvale-context RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(TARGETS brisvale-context-ocr brisvale-context-images LIBRARY DESTINATION ${BRISVALE_MODULE_INSTALL_DIR})
endif()
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/README.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${BRISVALE_MANUAL_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# brisvale-modules.txt: where every module the tree builds belongs, relative to
# the prefix, one a line, whether or not it has an install rule, so that
# scripts/check-install.sh can hold the installed files against it; and the
# audio helper, which lives in the module folder too.
function(brisvale_collect_modules directory out)
  get_property(targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
  set(found ${${out}})
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "MODULE_LIBRARY")
      list(APPEND found "${BRISVALE_MODULE_INSTALL_DIR}/$<TARGET_FILE_NAME:${target}>")
    endif()
  endforeach()
  get_property(children DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
  foreach(child ${children})
    brisvale_collect_modules(${child} found)
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()
set(brisvale_modules "${BRISVALE_MODULE_INSTALL_DIR}/$<TARGET_FILE_NAME:brisvale-audio-helper>")
brisvale_collect_modules(${PROJECT_SOURCE_DIR} brisvale_modules)
list(JOIN brisvale_modules "\n" brisvale_module_lines)
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/brisvale-modules.txt CONTENT "${brisvale_module_lines}\n")

# The Debian package. Its files sit where this tree's programs look for them,
# so the tree must be configured for the prefix /usr (checked when packaging).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME brisvale)
set(CPACK_PACKAGE_VENDOR "The brisvale authors")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "transcription helpers for a conversation assistant")
# The DEB generator installs into /usr; the packaging-time check compares.
set(CPACK_BRISVALE_CONFIGURED_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The maintainer is whoever builds the package, as Debian's tools take it:
# DEBFULLNAME and DEBEMAIL, else the git identity of the checkout. Set it
# with -DBRISVALE_MAINTAINER="Name <address>".
set(brisvale_maintainer "")
if(DEFINED ENV{DEBFULLNAME} AND DEFINED ENV{DEBEMAIL})
  set(brisvale_maintainer "$ENV{DEBFULLNAME} <$ENV{DEBEMAIL}>")
else()
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} config user.name WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                    OUTPUT_VARIABLE git_name OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    execute_process(COMMAND ${GIT_EXECUTABLE} config user.email WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                    OUTPUT_VARIABLE git_email OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(git_name AND git_email)
      set(brisvale_maintainer "${git_name} <${git_email}>")
    endif()
  endif()
endif()
if(NOT brisvale_maintainer)
  set(brisvale_maintainer "The brisvale authors <brisvale@example.org>")
endif()
set(BRISVALE_MAINTAINER "${brisvale_maintainer}" CACHE STRING "Maintainer field of the Debian package")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${BRISVALE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Two helper programs that a desktop application starts as child processes
while its user holds a conversation and wants it transcribed.
brisvale-audio captures the microphone or what the computer plays through
the PulseAudio client library (PulseAudio or PipeWire) and writes levels
and on-device transcript text (PocketSphinx) or PCM audio as JSON events.
brisvale-context turns a PDF or an image into text (its text layer, else
Tesseract OCR) and JPEG previews.")
# Libraries from the binaries themselves (dpkg-shlibdeps: libpulse0, not a
# sound server), plus the models the programs load at run time.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "pocketsphinx-en-us, tesseract-ocr-eng")
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/packaging/CPackProjectConfig.cmake)
# The package is made from this source by its own packaging, a native Debian
# package: its version is the project's, without a Debian revision, so its
# changelog is share/doc/brisvale/changelog.gz (Debian Policy 12.7), made
# from packaging/changelog.in.
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${PROJECT_BINARY_DIR}/changelog @ONLY)
set(CPACK_BRISVALE_CHANGELOG ${PROJECT_BINARY_DIR}/changelog)
set(CPACK_BRISVALE_OBJCOPY ${CMAKE_OBJCOPY})
# The Debian files first, so that OpenDirectories also opens what they add.
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/DebianFiles.cmake
                            ${PROJECT_SOURCE_DIR}/packaging/OpenDirectories.cmake)
set(CPACK_SOURCE_GENERATOR TGZ)
# A source archive (package_source) of the checkout without its git data and build trees.
set(CPACK_SOURCE_IGNORE_FILES "^${PROJECT_SOURCE_DIR}/([.]git|[.]cache|build[^/]*)(/|$)")
include(CPack)
