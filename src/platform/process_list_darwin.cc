/*
 * Runs layout.ps with headerless real uid, pid, ppid and command columns and parses its standard
 * output.
 */
#include "platform/process_list.h"
#include "platform/run_tool.h"

namespace tun {

Result<std::vector<PsRow>> listProcesses(const Layout& layout) {
  ToolRun r = runTool(layout.ps, {"-axo", "ruid=,pid=,ppid=,comm="}, ToolOutput::StdoutOnly);
  if (!r.ok()) return fail(r.failure, r.sys);
  return parsePsOutput(r.output);
}

}  // namespace tun
