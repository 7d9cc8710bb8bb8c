// The stray-process sweep: root processes named like the core whose parent is
// not a live helper daemon, and root processes of the client application, are
// killed with SIGKILL.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/layout.h"

namespace tun {

struct PsRow {
  bool root = false;
  int64_t pid = 0;
  int64_t ppid = 0;
  std::string name;
};

// Parses "ps -axo ruid=,pid=,ppid=,comm=" output; unusable lines are skipped.
std::vector<PsRow> parsePsOutput(std::string_view out);

// The rows that must be killed, in list order, given the helper's own pid and
// the pid to spare (0: none). Pure.
std::vector<int64_t> strayPids(const std::vector<PsRow>& rows, int64_t self, int64_t spare);

// Reads the process list (platform backend), kills the strays with SIGKILL to
// the pid alone, logs "killed stray root processes: %v" when any died, and
// returns the killed pids. Takes no lock.
std::vector<int64_t> killStrayRoot(const Layout& layout, int64_t spare);

}  // namespace tun
