// Provider directory discovery: which top-level directories of the user's home
// directory are mirrored, from the configuration's "rule-providers" and
// "proxy-providers" sections. Pure: bytes in, names out.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tun::mirror {

// Bounds of the decoding. Anything beyond them fails the whole decoding, which
// costs the user only the provider directories.
inline constexpr size_t kMaxExtraDirs = 32;
inline constexpr size_t kMaxNesting = 512;           // collections inside each other
inline constexpr size_t kMaxAliasDerefs = 1 << 20;   // aliases followed while evaluating
inline constexpr size_t kMaxMergeChain = 64;         // merges and aliases nested while evaluating
inline constexpr size_t kMaxKeysPerMapping = 1 << 20;
inline constexpr size_t kMaxRecordedNodes = 1 << 20; // anchored and pending nodes kept
inline constexpr size_t kMaxRecordedText = 16 << 20;

// The extra directory names (at most 32): the first distinct (ignoring case)
// valid top-level directories of rule providers by sorted name, then proxy
// providers by sorted name. Empty when the configuration cannot be decoded.
std::vector<std::string> ProviderDirs(std::string_view config);

// kDefaultDirs followed by ProviderDirs(config); a fresh list every call.
std::vector<std::string> Dirs(std::string_view config);

}  // namespace tun::mirror
