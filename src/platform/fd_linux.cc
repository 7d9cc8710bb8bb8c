/*
 * Linux backend: pipe2, SOCK_CLOEXEC and accept4 create each descriptor already close-on-exec, so
 * no posix_spawn flag is needed for that.
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/fd.h"

namespace tun {

int pipeCloexec(int fds[2]) { return ::pipe2(fds, O_CLOEXEC); }

int unixStreamSocket(bool nonblocking) {
  return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
}

int acceptCloexec(int listenFd) { return ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC); }

}  // namespace tun

namespace tun {

short platformSpawnFlags() { return 0; }

}  // namespace tun
