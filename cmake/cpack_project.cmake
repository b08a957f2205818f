# Read by cpack before it makes each package, so that two builds of one commit give the same
# bytes: the files in it are dated at the last commit (SOURCE_DATE_EPOCH, unless it is set
# already; outside a git checkout they keep cpack's own time), and a umask that would change the
# .deb is told.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH} AND CPACK_HEXSEND_GIT)
  execute_process(COMMAND ${CPACK_HEXSEND_GIT} -C ${CPACK_HEXSEND_SOURCE_DIR} log -1 --format=%ct
    OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE result ERROR_QUIET)
  if(result EQUAL 0)
    set(ENV{SOURCE_DATE_EPOCH} ${epoch})
  endif()
endif()

# The .deb's own members (its control and data archives) take their modes from the umask (the zip
# does not depend on it).
if(CPACK_GENERATOR STREQUAL "DEB")
  execute_process(COMMAND sh -c umask OUTPUT_VARIABLE umask OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT umask STREQUAL "0022")
    message(WARNING "umask ${umask}: the package is not the same bytes as one made under umask 022")
  endif()
endif()
