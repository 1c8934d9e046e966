# Read by cpack before it builds the package: every file, directory and
# archive member in the package is dated by the moment the sources stand for
# (see source-date-epoch.cmake), which cpack takes from SOURCE_DATE_EPOCH.
include(${CMAKE_CURRENT_LIST_DIR}/source-date-epoch.cmake)
mirabolte_source_date_epoch("${CPACK_MIRABOLTE_SOURCE_DIRECTORY}" source_date)
set(ENV{SOURCE_DATE_EPOCH} "${source_date}")
