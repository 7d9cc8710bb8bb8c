// Descriptors that are close-on-exec from birth, so a process launched by any
// thread never inherits them.
#pragma once

#include <spawn.h>

namespace tun {

// pipe with both ends close-on-exec; returns 0 or -1 with errno set.
int pipeCloexec(int fds[2]);
// A Unix-domain stream socket, close-on-exec (and non-blocking if asked).
int unixStreamSocket(bool nonblocking = false);
// accept, with the new descriptor close-on-exec.
int acceptCloexec(int listenFd);

}  // namespace tun

namespace tun {

// Extra posix_spawn flags of the platform: on macOS POSIX_SPAWN_CLOEXEC_DEFAULT
// (only the descriptors named in the file actions reach the child); none on Linux.
short platformSpawnFlags();

// Initialises attributes for launching a process that starts with an empty
// signal mask and default dispositions, whatever the calling thread blocks or
// ignores, with the platform's flags and extraFlags. The caller destroys attr.
void initSpawnAttr(posix_spawnattr_t* attr, short extraFlags = 0);

}  // namespace tun
