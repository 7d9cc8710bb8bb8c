// Naming rules for the directories mirrored from a user's home directory into
// the runtime directory. Pure: bytes in, names out; nothing touches a file.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace tun::mirror {

// Always mirrored, in this order, before any provider directory.
inline constexpr std::array<std::string_view, 3> kDefaultDirs = {"cr_providers", "rules", "proxies"};
// Names no mirrored top-level directory may take (compared in lower case).
inline constexpr std::array<std::string_view, 4> kReservedNames = {"config.yaml", "cache.db", ".mirrored",
                                                                   "controller.sock"};

// Unicode simple lower-case mapping of every character; a byte that is not
// valid UTF-8 counts as U+FFFD (and comes out as its encoding).
std::string lowerName(std::string_view s);

// Whether name may be a mirrored top-level directory.
bool ValidName(std::string_view name);

// The top-level directory a provider path points into, or "" for none.
std::string Dir(std::string_view path);

}  // namespace tun::mirror
