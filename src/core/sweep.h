// The stray-process sweep: root processes named like the core whose parent is
// not a live helper daemon, and root processes of the client application, are
// killed with SIGKILL.
#pragma once

#include <cstdint>
#include <vector>

#include "base/layout.h"
#include "platform/process_list.h"

namespace tun {

// The pids to kill, in list order, given the helper's own pid and the pid to
// spare (0: none). Pure.
std::vector<int64_t> strayPids(const std::vector<PsRow>& rows, int64_t self, int64_t spare);

// Reads the process list, kills the strays with SIGKILL to the pid alone, logs
// "killed stray root processes: %v" when any died, and returns the killed
// pids. Takes no lock. An unreadable list kills nothing and logs nothing.
std::vector<int64_t> killStrayRoot(const Layout& layout, int64_t spare);

}  // namespace tun
