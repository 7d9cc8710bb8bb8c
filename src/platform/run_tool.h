// Running an external tool directly (no shell), by absolute path, with a fixed
// argument list, standard input from /dev/null, and its standard output and
// standard error collected together (in the order written), standard output
// alone (standard error discarded), or both discarded.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace tun {

struct ToolRun {
  // Empty when the tool ran and exited 0; otherwise "exit status N",
  // "signal: NAME" or the reason it could not be started.
  std::string failure;
  int sys = 0;            // errno when it could not be started
  std::string output;     // stdout and stderr together (empty when discarded)
  bool ok() const { return failure.empty(); }
};

enum class ToolOutput { Combined, StdoutOnly, Discard };

// Blocks until the tool has exited and its output pipe is drained.
ToolRun runTool(const std::string& path, const std::vector<std::string>& args,
                ToolOutput output = ToolOutput::Combined);

// "%v: %s": the failure, ": ", the output with white space trimmed at both ends.
std::string toolErrorText(const ToolRun& r);

}  // namespace tun
