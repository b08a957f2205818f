# What `cmake --install` puts where, and the packages CPack makes of it: a .deb on Linux, a zip of
# hexsend.exe for Windows. The version is the project's, from project(VERSION).
include(GNUInstallDirs)

configure_file(doc/hexsend.1.in hexsend.1 @ONLY)
set(manual_page ${CMAKE_CURRENT_BINARY_DIR}/hexsend.1)

# Every folder the install makes is 755, whatever the umask (its files are 644, the program 755):
# each rule of the plain install has its folder made first by install_folders.cmake.
function(install_folder folder component)
  install(CODE "set(hexsend_folder [[${folder}]])
    include([[${PROJECT_SOURCE_DIR}/cmake/install_folders.cmake]])" COMPONENT ${component})
endfunction()

# The plain install: the program, its manual page, the documentation with the example image, and
# the shell completion. The documentation is the README with the pages it links to (and what
# those link to), each at its place in the project, so that every link of the installed README
# leads somewhere.
install_folder(${CMAKE_INSTALL_BINDIR} program)
install(TARGETS hexsend RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT program)
install_folder(${CMAKE_INSTALL_MANDIR}/man1 manual)
install(FILES ${manual_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT manual)
set(documents README.md LICENSE CONTRIBUTING.md doc/design.md doc/testing.md bench/README.md
  bench/throughput.png examples/prog.hex)
foreach(document IN LISTS documents)
  get_filename_component(folder ${CMAKE_INSTALL_DOCDIR}/${document} DIRECTORY)
  install_folder(${folder} docs)
  install(FILES ${document} DESTINATION ${folder} COMPONENT docs)
endforeach()
# Completion for bash and zsh, where a system has them (not on Windows).
if(NOT WIN32)
  set(bash_folder ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
  install_folder(${bash_folder} completion)
  install(FILES completion/hexsend DESTINATION ${bash_folder} COMPONENT completion)
  set(zsh_folder ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
  install_folder(${zsh_folder} completion)
  install(FILES completion/_hexsend DESTINATION ${zsh_folder} COMPONENT completion)
endif()

set(CPACK_PACKAGE_VENDOR "the hexsend authors")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "send an Intel HEX file to a device drive, 2000 records at a time")
# The long description, as its lines are shown (dpkg and apt show it as it is).
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "hexsend sends an Intel HEX file to a microcontroller board that shows up as a"
  "drive (a USB mass-storage programmer) and takes only a limited number of"
  "records per file. It copies the source, at most 2000 records at a time, into"
  "the chunk file fic1.hex, has the command interpreter copy that file to the"
  "drive, waits for the copy, deletes the copy there, and goes on until the"
  "chunk that holds the end record is through."
  ""
  "The destination is a prefix, such as a folder or a drive; on Linux the"
  "copies go through /bin/sh, cp, rm and sync.")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
# The same bytes from every build of one commit: cpack_project.cmake dates the packages' files at
# the last commit, cpack_staged.cmake makes their folders 755 whatever the umask, and each package
# gets its SHA-256 beside it (NAME.sha256).
find_package(Git QUIET)
set(CPACK_HEXSEND_GIT "${GIT_EXECUTABLE}")
set(CPACK_HEXSEND_SOURCE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_SOURCE_DIR}/cmake/cpack_project.cmake)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_SOURCE_DIR}/cmake/cpack_staged.cmake)
set(CPACK_PACKAGE_CHECKSUM SHA256)

if(WIN32)
  # The zip holds the program and its documentation side by side, the manual page as text that
  # Notepad reads. Rendering it takes mandoc on the build machine.
  find_program(MANDOC mandoc)
  set(zip_files README.md LICENSE)
  if(MANDOC)
    add_custom_command(OUTPUT hexsend.txt
      COMMAND ${CMAKE_COMMAND} -DMANDOC=${MANDOC} -DPAGE=${manual_page}
        -DOUTPUT=${CMAKE_CURRENT_BINARY_DIR}/hexsend.txt -P
        ${CMAKE_CURRENT_SOURCE_DIR}/cmake/render_manual.cmake
      DEPENDS ${manual_page} cmake/render_manual.cmake VERBATIM)
    add_custom_target(manual_text ALL DEPENDS hexsend.txt)
    list(APPEND zip_files ${CMAKE_CURRENT_BINARY_DIR}/hexsend.txt)
  else()
    message(STATUS "mandoc not found: the zip will have no hexsend.txt")
  endif()
  install(TARGETS hexsend RUNTIME DESTINATION . COMPONENT windows_zip EXCLUDE_FROM_ALL)
  install(FILES ${zip_files} DESTINATION . COMPONENT windows_zip EXCLUDE_FROM_ALL)

  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME ${PROJECT_NAME}-${PROJECT_VERSION}-win64)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
  set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
  set(CPACK_COMPONENTS_ALL windows_zip)
else()
  # What Debian asks of a package's files beyond the plain install: the manual page and the
  # changelog compressed with gzip -9n, the licence in its copyright file, and lintian's overrides.
  set(HEXSEND_DEB_MAINTAINER "the hexsend authors <hexsend@example.org>"
    CACHE STRING "The maintainer named in the .deb")
  find_program(GZIP gzip REQUIRED)
  configure_file(packaging/changelog.in changelog @ONLY)
  add_custom_command(OUTPUT hexsend.1.gz changelog.gz
    COMMAND ${GZIP} -9nkf hexsend.1 changelog
    DEPENDS ${manual_page} ${CMAKE_CURRENT_BINARY_DIR}/changelog VERBATIM)
  add_custom_target(debian_files ALL DEPENDS hexsend.1.gz changelog.gz)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/hexsend.1.gz
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT debian EXCLUDE_FROM_ALL)
  install(FILES packaging/copyright ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT debian EXCLUDE_FROM_ALL)
  install(FILES packaging/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
    RENAME hexsend COMPONENT debian EXCLUDE_FROM_ALL)

  # The C and C++ runtimes stay shared, as in every Debian package: the dependencies on them come
  # from dpkg-shlibdeps, and their security updates reach hexsend.
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
  set(CPACK_COMPONENTS_ALL program docs completion debian)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${HEXSEND_DEB_MAINTAINER})
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
endif()

include(CPack)
