# The Debian package, built by cpack from what `cmake --install` puts in place:
#
#   cpack --config build/CPackConfig.cmake -G DEB -B build/package
#
# gives build/package/mirabolte_<version>_<architecture>.deb with both
# executables in /usr/bin, the unit in /usr/lib/systemd/system, their manual
# pages in /usr/share/man/man8 and the copyright in /usr/share/doc/mirabolte.
# Its maintainer scripts enable and start the unit the way Debian's own
# packages do, and only touch a running systemd when there is one, so the
# package also installs into a chroot. Built from the same sources, anywhere,
# it is the same bytes: everything in it is dated by the sources (see
# source-date-epoch.cmake).

# A Debian version must start with a digit and holds only letters, digits and
# ". + ~" (a "-" would start a Debian revision). A version text that is one
# already is kept; anything else, like the default "dev", becomes 0~<text>
# with other characters turned into ".", which sorts before any release 0.x.
string(REGEX REPLACE "[^A-Za-z0-9.+~]" "." debian_version "${MIRABOLTE_VERSION}")
if(NOT debian_version MATCHES "^[0-9]")
  set(debian_version "0~${debian_version}")
endif()

if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(debian_architecture arm64)
else()
  set(debian_architecture amd64)
endif()

set(debian_files ${CMAKE_SOURCE_DIR}/deploy/debian)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Korvanthes Mirabolte developers <mirabolte@korvanthes.example>")

# The manual pages, and the changelog Debian wants beside the copyright, carry
# the date of the sources and are written when installing (see
# install-documents.cmake); cpack dates every file in the package by the same
# moment, which package-source-date.cmake hands it.
install(FILES ${debian_files}/copyright DESTINATION share/doc/mirabolte)
# The version text may hold any byte; the pages' footer gets a tame form of it.
string(REGEX REPLACE "[^A-Za-z0-9.+~_-]" "." manual_version "${MIRABOLTE_VERSION}")
install(CODE "
  set(MIRABOLTE_SOURCE_DIRECTORY \"${CMAKE_SOURCE_DIR}\")
  string(MD5 destination \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
  set(MIRABOLTE_STAGING_DIRECTORY \"${CMAKE_BINARY_DIR}/documents/\${destination}\")
  set(MIRABOLTE_MANUAL_VERSION \"${manual_version}\")
  set(MIRABOLTE_DEBIAN_VERSION \"${debian_version}\")
  set(MIRABOLTE_MAINTAINER \"${CPACK_DEBIAN_PACKAGE_MAINTAINER}\")
  include(\"${CMAKE_SOURCE_DIR}/cmake/install-documents.cmake\")
")
set(CPACK_MIRABOLTE_SOURCE_DIRECTORY ${CMAKE_SOURCE_DIR})
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_SOURCE_DIR}/cmake/package-source-date.cmake)
# The lintian overrides go into the package alone, not into other installs,
# and the staged directories get fixed modes.
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/cmake/package-staged-files.cmake)
set(CPACK_MIRABOLTE_LINTIAN_OVERRIDES ${debian_files}/lintian-overrides)

set(CPACK_PACKAGE_NAME mirabolte)
set(CPACK_PACKAGE_VENDOR Korvanthes)
set(CPACK_PACKAGE_VERSION ${debian_version})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "HTTP health endpoint for one TCP port")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_VERSION ${debian_version})
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${debian_architecture})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Static executables: nothing to depend on. The maintainer scripts use
# deb-systemd-helper and deb-systemd-invoke from init-system-helpers, which
# every Debian system has (it is essential).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "")
# cpack puts the summary above this as the synopsis line.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Mirabolte is a small, long-running service that answers HTTP health probes:
GET /healthz on port 8083 (or $PORT) returns a fixed JSON object with the
service's name, status and version. The package holds the service, a probe
helper for container health checks, and a hardened systemd unit that runs
the service as a throw-away user without capabilities; the unit is enabled
and started on installation.")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${debian_files}/postinst ${debian_files}/prerm ${debian_files}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_GENERATOR DEB)
include(CPack)
