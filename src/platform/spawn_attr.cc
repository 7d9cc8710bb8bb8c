/*
 * Builds spawn attributes with an empty signal mask, default dispositions for every signal, and
 * the platform's flags ORed with extraFlags.
 */
#include <signal.h>

#include "platform/fd.h"

namespace tun {

void initSpawnAttr(posix_spawnattr_t* attr, short extraFlags) {
  posix_spawnattr_init(attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(attr, &none);
  posix_spawnattr_setsigdefault(attr, &all);
  posix_spawnattr_setflags(
      attr, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | platformSpawnFlags() | extraFlags));
}

}  // namespace tun
