# Read by cpack before it makes each package: the files in it are dated at the last commit
# (SOURCE_DATE_EPOCH, unless it is set already), so that two builds of one commit give the same
# bytes. Outside a git checkout they keep cpack's own time.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH} AND CPACK_HEXSEND_GIT)
  execute_process(COMMAND ${CPACK_HEXSEND_GIT} -C ${CPACK_HEXSEND_SOURCE_DIR} log -1 --format=%ct
    OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE result ERROR_QUIET)
  if(result EQUAL 0)
    set(ENV{SOURCE_DATE_EPOCH} ${epoch})
  endif()
endif()
