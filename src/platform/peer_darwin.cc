// macOS backend: LOCAL_PEERCRED / LOCAL_PEERPID and kern.procargs2.
#include <sys/socket.h>
#include <sys/sysctl.h>
#include <sys/ucred.h>
#include <sys/un.h>

#include <cerrno>
#include <vector>

#include "platform/peer.h"
#include "platform/procargs.h"

namespace tun {

// Sizes the buffer from KERN_ARGMAX, reads the pid's kern.procargs2 record into it, and hands the
// bytes actually returned (len) to execPathFromProcArgs; either sysctl failing gives the system's
// error.
Result<std::string> procExecPath(int64_t pid) {
  int mib[3] = {CTL_KERN, KERN_PROCARGS2, static_cast<int>(pid)};
  int argmax = 0;
  size_t sz = sizeof argmax;
  int mibmax[2] = {CTL_KERN, KERN_ARGMAX};
  if (sysctl(mibmax, 2, &argmax, &sz, nullptr, 0) != 0) return fail(sysError(errno));
  std::vector<char> buf(static_cast<size_t>(argmax));
  size_t len = buf.size();
  if (sysctl(mib, 3, buf.data(), &len, nullptr, 0) != 0) return fail(sysError(errno));
  return execPathFromProcArgs(std::string_view(buf.data(), len));
}

// A negative fd fails with EINVAL before any call; uid and pid come from two getsockopt calls, and
// a failed procExecPath only leaves exe empty.
Result<PeerIdentity> peerIdentity(int fd) {
  if (fd < 0) return fail(sysError(EINVAL));
  struct xucred cred {};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_LOCAL, LOCAL_PEERCRED, &cred, &len) != 0) return fail(sysError(errno));
  int pid = 0;
  len = sizeof pid;
  if (getsockopt(fd, SOL_LOCAL, LOCAL_PEERPID, &pid, &len) != 0) return fail(sysError(errno));
  PeerIdentity id;
  id.uid = cred.cr_uid;
  id.pid = pid;
  if (auto exe = procExecPath(pid)) id.exe = std::move(*exe);
  return id;
}

}  // namespace tun
