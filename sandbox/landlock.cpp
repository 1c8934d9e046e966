// Step 1 of the confinement: no new privileges, and Landlock without any
// filesystem or TCP right.
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "sandbox/confinement.h"

// The kernel headers of the build machine may predate these; their values are
// fixed by the kernel's interface.
#ifndef __NR_landlock_create_ruleset
#define __NR_landlock_create_ruleset 444
#define __NR_landlock_restrict_self 446
#endif

namespace mirabolte::sandbox {
namespace {

// Filesystem rights, by the Landlock version that introduced them.
constexpr std::uint64_t filesystemRightsOfVersion1 = (1ULL << 13) - 1;  // execute .. make symlink
constexpr std::uint64_t referRight = 1ULL << 13;                        // version 2
constexpr std::uint64_t truncateRight = 1ULL << 14;                     // version 3
constexpr std::uint64_t deviceIoctlRight = 1ULL << 15;                  // version 5
// Network rights (version 4): bind and connect for TCP.
constexpr std::uint64_t tcpBindAndConnect = (1ULL << 0) | (1ULL << 1);
// Scopes (version 6): abstract Unix sockets and signals outside the domain.
constexpr std::uint64_t unixAndSignalScopes = (1ULL << 0) | (1ULL << 1);

// The ruleset attributes as the newest kernels read them; older ones are given
// only the fields they know.
struct RulesetAttributes {
  std::uint64_t handledFilesystem = 0;
  std::uint64_t handledNetwork = 0;
  std::uint64_t scoped = 0;
};

}  // namespace

int dropFilesystemAndNetwork() {
  // Landlock needs it unless the process holds CAP_SYS_ADMIN; it also keeps an
  // exec, should one get through, from gaining privileges by set-user-ID.
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return 0;

  const long version =
      syscall(__NR_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  if (version < 1) return 0;

  // Every right the kernel knows is handled and none is granted: no rule is
  // added.
  RulesetAttributes attributes;
  std::size_t attributesSize = sizeof attributes.handledFilesystem;
  attributes.handledFilesystem = filesystemRightsOfVersion1;
  if (version >= 2) attributes.handledFilesystem |= referRight;
  if (version >= 3) attributes.handledFilesystem |= truncateRight;
  if (version >= 5) attributes.handledFilesystem |= deviceIoctlRight;
  if (version >= 4) {
    attributes.handledNetwork = tcpBindAndConnect;
    attributesSize = offsetof(RulesetAttributes, scoped);
  }
  if (version >= 6) {
    attributes.scoped = unixAndSignalScopes;
    attributesSize = sizeof attributes;
  }

  const int ruleset =
      static_cast<int>(syscall(__NR_landlock_create_ruleset, &attributes, attributesSize, 0));
  if (ruleset < 0) return 0;
  const long restricted = syscall(__NR_landlock_restrict_self, ruleset, 0);
  close(ruleset);
  return restricted == 0 ? static_cast<int>(version) : 0;
}

}  // namespace mirabolte::sandbox
