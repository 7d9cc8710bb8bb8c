/*
 * Decides whether a socket peer may use the helper, and runs the code-signing tool for it. peerOf
 * turns the socket's peer identity into a PeerInfo and derives the app bundle from the executable
 * path. authorize then checks the uid against the allowed set. When a team is configured, it also
 * verifies the bundle against clientRequirement and remembers each pid and executable that passed.
 * matchTeamID parses the tool's display output line by line.
 */
#include "service/auth.h"

#include "base/text.h"
#include "core/core.h"
#include "platform/peer.h"
#include "platform/run_tool.h"

namespace tun {

// Example: "/Applications/X.app/Contents/MacOS/x" gives "/Applications/X.app"; i + 4 keeps the
// four characters of ".app".
std::string bundleOf(std::string_view exe) {
  static constexpr std::string_view kMarker = ".app/Contents/MacOS/";
  size_t i = exe.find(kMarker);
  if (i == std::string_view::npos) return {};
  return std::string(exe.substr(0, i + 4));
}

Result<PeerInfo> peerOf(int fd) {
  auto id = peerIdentity(fd);
  if (!id) return fail(id.error());
  PeerInfo p;
  p.uid = id->uid;
  p.pid = id->pid;
  p.exe = std::move(id->exe);
  p.bundle = bundleOf(p.exe);
  return p;
}

std::string clientRequirement(const std::string& team) {
  return coreRequirement(team) + " and identifier \"" + kClientBundleId + "\"";
}

std::string coreRequirement(const std::string& team) {
  return "anchor apple generic and certificate leaf[subject.OU] = \"" + team + "\"";
}

Status authorize(Helper& h, const PeerInfo& p) {
  if (!h.allowed.count(p.uid)) return fail("uid " + std::to_string(p.uid) + " is not allowed");
  // With no team configured there is no signature check, so the uid test alone admits the peer.
  if (h.team.empty()) return {};
  if (p.bundle.empty()) return fail("client " + quote(p.exe) + " is not an app");
  // A pid and executable that were verified before skip the tool; only a check that succeeds is
  // stored below.
  if (h.verified.matches(p.pid, p.exe)) return {};
  if (auto st = verifyCode(h.layout.codesign, p.bundle, clientRequirement(h.team), false); !st) {
    return fail(withPrefix("client signature check failed: ", st.error()));
  }
  h.verified.store(p.pid, p.exe);
  return {};
}

std::string matchTeamID(std::string_view text) {
  static constexpr std::string_view kKey = "TeamIdentifier=";
  size_t pos = 0;
  // pos can pass one beyond the last line feed, so text without a final line feed still yields its
  // last line; the loop ends once pos exceeds the size.
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    if (line.substr(0, kKey.size()) != kKey) continue;
    std::string_view rest = line.substr(kKey.size());
    if (rest.size() < 10) continue;
    bool ok = true;
    for (size_t k = 0; k < 10; ++k) {
      char c = rest[k];
      if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) ok = false;
    }
    // Only white space may follow the ten characters up to the line end.
    for (char c : rest.substr(10)) {
      if (!(c == ' ' || c == '\t' || c == '\r' || c == '\f')) ok = false;
    }
    if (ok) return std::string(rest.substr(0, 10));
  }
  return {};
}

std::string signingTeamID(const std::string& codesign, const std::string& path) {
  ToolRun r = runTool(codesign, {"-dv", "--verbose=2", path});
  return matchTeamID(r.output);
}

Status verifyCode(const std::string& codesign, const std::string& path, const std::string& requirement,
                  bool strict) {
  std::vector<std::string> args{"--verify"};
  if (strict) args.emplace_back("--strict");
  args.push_back("-R=" + requirement);
  args.push_back(path);
  ToolRun r = runTool(codesign, args);
  if (r.ok()) return {};
  return fail(toolErrorText(r), r.sys);
}

}  // namespace tun
