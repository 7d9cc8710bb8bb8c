// Descriptors that are close-on-exec from birth, so a process launched by any
// thread never inherits them.
#pragma once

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

}  // namespace tun
