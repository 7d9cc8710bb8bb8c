// Client identification and authorization, and the two code-signing
// operations (Team ID of a file; verification against a requirement).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tun {

struct Helper;

struct PeerInfo {
  uint32_t uid = 0;
  int64_t pid = 0;
  std::string exe;     // empty when the path cannot be read
  std::string bundle;  // ".../X.app" when exe lies in X.app/Contents/MacOS/, else empty
};

// The bundle that exe lies in: everything up to and including ".app" of the
// first ".app/Contents/MacOS/", or empty.
std::string bundleOf(std::string_view exe);

// Identifies the peer of a connected Unix stream socket.
Result<PeerInfo> peerOf(int fd);

// Admits the peer (empty Status) or refuses with the reason shown to the client.
Status authorize(Helper& h, const PeerInfo& p);

// The Team ID in `codesign -dv --verbose=2 PATH` output, or "".
std::string signingTeamID(const std::string& codesign, const std::string& path);
// First line matching ^TeamIdentifier=([A-Z0-9]{10})\s*$ in text, or "".
std::string matchTeamID(std::string_view text);

// Runs `codesign --verify [--strict] -R=REQ PATH`; error "%v: %s".
Status verifyCode(const std::string& codesign, const std::string& path, const std::string& requirement,
                  bool strict);

std::string clientRequirement(const std::string& team);
std::string coreRequirement(const std::string& team);

}  // namespace tun
