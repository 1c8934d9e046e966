# Run when installing (`cmake --install`, and cpack staging the package): the
# manual pages and the Debian changelog, dated by the sources (see
# source-date-epoch.cmake) and compressed as Debian wants them, without a name
# or time stamp inside, so that equal sources install equal bytes.
#
# The including install code sets:
#   MIRABOLTE_SOURCE_DIRECTORY  the sources, whose date the documents carry
#   MIRABOLTE_STAGING_DIRECTORY where to write them before installing
#   MIRABOLTE_MANUAL_VERSION    the build's version text, as the pages show it
#   MIRABOLTE_DEBIAN_VERSION    the package's version
#   MIRABOLTE_MAINTAINER        the changelog entry's author
include(${CMAKE_CURRENT_LIST_DIR}/source-date-epoch.cmake)

mirabolte_source_date_epoch("${MIRABOLTE_SOURCE_DIRECTORY}" source_date)

function(mirabolte_install_compressed file destination)
  execute_process(COMMAND gzip -9nf "${file}" COMMAND_ERROR_IS_FATAL ANY)
  file(INSTALL DESTINATION "${destination}" TYPE FILE FILES "${file}.gz"
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endfunction()

file(REMOVE_RECURSE "${MIRABOLTE_STAGING_DIRECTORY}")

# A hyphen in troff is not the character "-".
string(REPLACE "-" "\\-" MANUAL_VERSION "${MIRABOLTE_MANUAL_VERSION}")
mirabolte_format_epoch(${source_date} "%Y-%m-%d" MANUAL_DATE)
foreach(page mirabolte.8 mirabolte-probe.8)
  configure_file("${MIRABOLTE_SOURCE_DIRECTORY}/man/${page}.in"
                 "${MIRABOLTE_STAGING_DIRECTORY}/${page}" @ONLY)
  mirabolte_install_compressed("${MIRABOLTE_STAGING_DIRECTORY}/${page}"
                               "${CMAKE_INSTALL_PREFIX}/share/man/man8")
endforeach()

# The project's history is its git log; this entry names the build.
mirabolte_format_epoch(${source_date} "%a, %d %b %Y %H:%M:%S +0000" changelog_date)
file(WRITE "${MIRABOLTE_STAGING_DIRECTORY}/changelog"
     "mirabolte (${MIRABOLTE_DEBIAN_VERSION}) unstable; urgency=medium\n\n"
     "  * Built from the project's sources; their history is in the git log.\n\n"
     " -- ${MIRABOLTE_MAINTAINER}  ${changelog_date}\n")
mirabolte_install_compressed("${MIRABOLTE_STAGING_DIRECTORY}/changelog"
                             "${CMAKE_INSTALL_PREFIX}/share/doc/mirabolte")
