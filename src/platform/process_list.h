// The system's process list, as rows of real uid, pid, parent pid and
// executable name. macOS reads `/bin/ps -axo ruid=,pid=,ppid=,comm=`; Linux
// reads /proc (ps there cuts names to 15 bytes).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/layout.h"
#include "base/result.h"

namespace tun {

struct PsRow {
  bool root = false;  // real uid 0
  int64_t pid = 0;
  int64_t ppid = 0;
  std::string name;   // last path element of the command
};

// Parses ps output: one process a line; lines with fewer than 4 fields or a
// non-numeric pid or parent pid are skipped; the command (fields 4..n joined
// by single spaces) is cut to its last path element.
std::vector<PsRow> parsePsOutput(std::string_view out);

// /proc/<pid>/status: the real uid from the "Uid:" line.
bool parseProcStatusUid(std::string_view status, uint32_t* uid);
// /proc/<pid>/stat: the parent pid (the field after the state, which follows
// the last ')' so that a command name with spaces or parentheses cannot shift it).
bool parseProcStatPpid(std::string_view stat, int64_t* ppid);

// Fails when the list cannot be obtained.
Result<std::vector<PsRow>> listProcesses(const Layout& layout);

}  // namespace tun
