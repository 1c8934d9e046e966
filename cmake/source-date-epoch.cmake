# The moment a build of these sources stands for, in seconds since 1970 (UTC),
# so that two builds of the same sources give the same package bytes, wherever
# and whenever they run. Included at packaging and install time, not when
# configuring, so that a commit made after configuring still counts.
#
#   1. SOURCE_DATE_EPOCH from the environment, when it is a number (what a
#      distribution's build sets);
#   2. in a git checkout (the source folder holds .git), the date of its last
#      commit;
#   3. otherwise, as for sources unpacked from an archive, a fixed moment:
#      mirabolte_fallback_source_date_epoch, 2026-01-01 00:00:00 UTC.
set(mirabolte_fallback_source_date_epoch 1767225600)

function(mirabolte_source_date_epoch source_directory result)
  if("$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$")
    set(${result} "$ENV{SOURCE_DATE_EPOCH}" PARENT_SCOPE)
    return()
  endif()
  # Only the source folder's own history: git would otherwise find that of
  # any checkout the sources happen to be unpacked inside.
  if(EXISTS "${source_directory}/.git")
    find_program(mirabolte_git git)
    if(mirabolte_git)
      execute_process(COMMAND "${mirabolte_git}" -C "${source_directory}" log -1 --format=%ct
                      OUTPUT_VARIABLE commit_time OUTPUT_STRIP_TRAILING_WHITESPACE
                      RESULT_VARIABLE git_status ERROR_VARIABLE git_error)
      if(git_status EQUAL 0 AND commit_time MATCHES "^[0-9]+$")
        set(${result} "${commit_time}" PARENT_SCOPE)
        return()
      endif()
      message(WARNING "No commit date from git in ${source_directory} (${git_error}); "
                      "the package is dated ${mirabolte_fallback_source_date_epoch}")
    endif()
  endif()
  set(${result} "${mirabolte_fallback_source_date_epoch}" PARENT_SCOPE)
endfunction()

# The moment `epoch` written with string(TIMESTAMP)'s `format`, in UTC.
function(mirabolte_format_epoch epoch format result)
  set(saved "$ENV{SOURCE_DATE_EPOCH}")
  set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
  string(TIMESTAMP text "${format}" UTC)
  set(ENV{SOURCE_DATE_EPOCH} "${saved}")
  set(${result} "${text}" PARENT_SCOPE)
endfunction()
