// The kernel's identity of a Unix-socket peer: uid and pid as of connect, and
// the executable path of that process.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"

namespace tun {

struct PeerIdentity {
  uint32_t uid = 0;
  int64_t pid = 0;
  std::string exe;  // empty when the path cannot be read
};

// Fails only when the credentials themselves cannot be read (the system's
// error); an unreadable executable path leaves exe empty.
Result<PeerIdentity> peerIdentity(int fd);

// The executable path of a process.
Result<std::string> procExecPath(int64_t pid);

}  // namespace tun
