// macOS has no pipe2/accept4/SOCK_CLOEXEC: the flag is set right after
// creation. Processes are launched with POSIX_SPAWN_CLOEXEC_DEFAULT there, so
// the short window cannot leak a descriptor into a launched process.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fd.h"

namespace tun {
namespace {

int cloexec(int fd, bool nonblocking = false) {
  if (fd < 0) return fd;
  if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 ||
      (nonblocking && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0)) {
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

}  // namespace

int pipeCloexec(int fds[2]) {
  if (::pipe(fds) != 0) return -1;
  if (cloexec(fds[0]) < 0) {
    int e = errno;
    close(fds[1]);
    errno = e;
    return -1;
  }
  if (cloexec(fds[1]) < 0) {
    int e = errno;
    close(fds[0]);
    errno = e;
    return -1;
  }
  return 0;
}

int unixStreamSocket(bool nonblocking) { return cloexec(::socket(AF_UNIX, SOCK_STREAM, 0), nonblocking); }

int acceptCloexec(int listenFd) { return cloexec(::accept(listenFd, nullptr, nullptr)); }

}  // namespace tun

#include <spawn.h>

namespace tun {

short platformSpawnFlags() { return POSIX_SPAWN_CLOEXEC_DEFAULT; }

}  // namespace tun
