# Run by cpack between staging the installed files and building the package.
#
# Adds the lintian overrides, which belong to the Debian package only.
#
# Sets every staged directory's mode, which the builder's umask would
# otherwise decide (installing asks for 0755, but under umask 077 gets 0700),
# so that the package is the same whoever builds it. The files' modes are
# set by the install rules.
set(staged ${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX})
file(MAKE_DIRECTORY ${staged}/share/lintian/overrides)
file(COPY_FILE ${CPACK_MIRABOLTE_LINTIAN_OVERRIDES} ${staged}/share/lintian/overrides/mirabolte)
file(CHMOD ${staged}/share/lintian/overrides/mirabolte
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

file(GLOB_RECURSE directories LIST_DIRECTORIES true ${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*)
foreach(entry ${CPACK_TEMPORARY_INSTALL_DIRECTORY} ${directories})
  if(IS_DIRECTORY ${entry} AND NOT IS_SYMLINK ${entry})
    file(CHMOD ${entry} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
                                    GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endif()
endforeach()
