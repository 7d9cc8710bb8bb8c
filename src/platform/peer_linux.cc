#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/unique_fd.h"
#include "platform/peer.h"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace tun {

Result<std::string> procExecPath(int64_t pid) {
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  char buf[PATH_MAX + 1];
  ssize_t n = readlink(link.c_str(), buf, PATH_MAX);
  if (n < 0) return fail(pathError("readlink", link, errno));
  return std::string(buf, static_cast<size_t>(n));
}

Result<PeerIdentity> peerIdentity(int fd) {
  if (fd < 0) return fail(sysError(EINVAL));
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return fail(sysError(errno));
  PeerIdentity id;
  id.uid = cred.uid;
  id.pid = cred.pid;
  if (cred.pid <= 0) return id;  // peer in another pid namespace: no path

  // A pidfd pins the peer process: if it has exited by the time the path has
  // been read, the pid may already name another process, so the path counts
  // as unreadable. Kernels without SO_PEERPIDFD give no such guard.
  int pidfd = -1;
  socklen_t plen = sizeof pidfd;
  UniqueFd pin;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &plen) == 0 && pidfd >= 0) pin.reset(pidfd);
  auto exe = procExecPath(cred.pid);
  if (!exe) return id;
  if (pin) {
    struct pollfd p = {pin.get(), POLLIN, 0};
    int r = poll(&p, 1, 0);
    if (r != 0) return id;  // exited (readable) or cannot tell: do not trust the path
  }
  id.exe = std::move(*exe);
  return id;
}

}  // namespace tun
