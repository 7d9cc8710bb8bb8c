// The LaunchDaemon property list: writing it byte for byte, and reading back
// the user ids of an installed one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/layout.h"

namespace tun {

// The ids of an installed list are the non-overlapping, leftmost matches of
// this pattern (ECMAScript syntax; \s is space, \t, \n, \v, \f, \r). The
// scanner below implements it by hand, so input of any size is read in
// constant memory and without the backtracking of a regex engine.
inline constexpr const char* plistUIDPattern = "<string>--uid</string>\\s*<string>(\\d+)</string>";

// Finds plistUIDPattern in a text fed in pieces of any size; a match may span
// pieces. Ids whose digits do not fit in 32 bits are skipped.
class PlistUIDScanner {
 public:
  void feed(std::string_view chunk);
  const std::vector<uint32_t>& ids() const { return ids_; }

 private:
  enum class State { kPrefix, kSpace, kOpen, kDigits, kClose };
  bool step(char c);  // false: c did not fit, re-examine it in the new state
  State state_ = State::kPrefix;
  size_t matched_ = 0;   // characters of the current literal matched so far
  uint64_t value_ = 0;
  bool overflow_ = false;
  std::vector<uint32_t> ids_;
};

std::vector<uint32_t> scanPlistUIDs(std::string_view text);

// The ids in the file at path, in order, duplicates included. A file that
// cannot be opened or is not a regular file holds no ids; the file is read as
// a stream, so its size does not matter.
std::vector<uint32_t> uidsFromPlist(const std::string& path);

// The command-line ids in their order, then the installed ones; an id that
// occurs more than once is kept only where it first occurs.
std::vector<uint32_t> mergeUIDs(const std::vector<uint32_t>& first, const std::vector<uint32_t>& then);

// The property list that runs layout.helperPath as "serve --uid <id>..." with
// standard error to layout.logPath (the daemon uses the fixed paths).
std::string buildPlist(const std::vector<uint32_t>& uids, const Layout& layout = Layout::defaults());

}  // namespace tun
