# Run by cpack between staging the installed files and building the package:
# adds the lintian overrides, which belong to the Debian package only.
set(staged ${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX})
file(MAKE_DIRECTORY ${staged}/share/lintian/overrides)
file(COPY_FILE ${CPACK_MIRABOLTE_LINTIAN_OVERRIDES} ${staged}/share/lintian/overrides/mirabolte)
