/*
 * Chooses and kills stray root processes from a process listing. Core-named processes are chosen
 * unless their parent is another helper daemon, client-named ones always. The helper's own pid and
 * the spared pid are never chosen.
 */
#include "core/sweep.h"

#include <signal.h>
#include <unistd.h>

#include <set>

#include "base/log.h"
#include "base/text.h"

namespace tun {
namespace {

constexpr std::string_view kHelperName = "com.taverin.cloud.tunhelper";
constexpr std::string_view kCorePrefix = "TaVerin-Core";
constexpr std::string_view kClientPrefix = "TaVerinCloud";

// Compares exactly the first 12 bytes: "TaVerin-Core-x" matches kCorePrefix, while "TaVerin" is
// too short to match.
bool hasPrefix12(const std::string& name, std::string_view prefix) {
  return name.size() >= 12 && std::string_view(name).substr(0, 12) == prefix;
}

}  // namespace

std::vector<int64_t> strayPids(const std::vector<PsRow>& rows, int64_t self, int64_t spare) {
  std::set<int64_t> helpers;
  for (const auto& r : rows) {
    // Self is left out, so a core whose parent is this helper itself counts as stray.
    if (r.root && r.pid != self && r.name == kHelperName) helpers.insert(r.pid);
  }
  std::vector<int64_t> out;
  for (const auto& r : rows) {
    if (!r.root || r.pid == self || r.pid == spare) continue;
    if (hasPrefix12(r.name, kCorePrefix)) {
      if (!helpers.count(r.ppid)) out.push_back(r.pid);
    } else if (hasPrefix12(r.name, kClientPrefix)) {
      out.push_back(r.pid);
    }
  }
  return out;
}

std::vector<int64_t> killStrayRoot(const Layout& layout, int64_t spare) {
  auto rows = listProcesses(layout);
  if (!rows) return {};
  std::vector<int64_t> killed;
  for (int64_t pid : strayPids(*rows, getpid(), spare)) {
    // The pid > 0 test keeps kill from addressing a process group; only pids that kill accepted
    // are reported.
    if (pid > 0 && ::kill(static_cast<pid_t>(pid), SIGKILL) == 0) killed.push_back(pid);
  }
  if (!killed.empty()) log::line("killed stray root processes: " + formatList(killed));
  return killed;
}

}  // namespace tun
