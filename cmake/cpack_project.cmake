# Read by cpack before it makes each package, so that two builds of one source give the same
# bytes: the files in it are dated by the source (SOURCE_DATE_EPOCH, unless it is set already): the
# last commit in a git checkout, the newest of the tree's files outside one (a tree unpacked from an
# archive); and a umask that would change the .deb is told.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  include(${CPACK_HEXSEND_SOURCE_DIR}/cmake/source_date.cmake)
  hexsend_source_date(${CPACK_HEXSEND_SOURCE_DIR} "${CPACK_HEXSEND_GIT}" epoch)
  set(ENV{SOURCE_DATE_EPOCH} ${epoch})
endif()

# The .deb's own members (its control and data archives) take their modes from the umask (the zip
# does not depend on it).
if(CPACK_GENERATOR STREQUAL "DEB")
  execute_process(COMMAND sh -c umask OUTPUT_VARIABLE umask OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT umask STREQUAL "0022")
    message(WARNING "umask ${umask}: the package is not the same bytes as one made under umask 022")
  endif()
endif()
