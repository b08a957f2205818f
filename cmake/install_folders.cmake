# Run by `cmake --install` before it puts files in a folder below the prefix (hexsend_folder): makes
# the folders of that path that are missing, each 755, since CMake makes them with a mkdir that the
# umask trims (private under umask 077). Folders that are there already stay as they are.
string(REGEX REPLACE "/+$" "" path "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${hexsend_folder}")
set(missing)
while(NOT EXISTS "${path}")
  list(PREPEND missing "${path}")
  get_filename_component(path "${path}" DIRECTORY)
endwhile()
foreach(folder IN LISTS missing)
  file(MAKE_DIRECTORY "${folder}")
  file(CHMOD "${folder}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
    WORLD_READ WORLD_EXECUTE)
endforeach()
