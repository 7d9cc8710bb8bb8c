// Ownership tests used to validate a start request's paths. Both look at the
// path without following a symbolic link in its last element (lstat), so a
// link is never accepted as the file or directory itself.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"

namespace tun {

// A regular file, owned by `owner` unless owner is negative. Errors: the
// status query's own error, "not a regular file", "unexpected owner".
Status regularFileOwnedBy(const std::string& path, int64_t owner);
// A directory owned by uid. Errors: the status query's own error, "not a
// directory", "unexpected owner".
Status dirOwnedBy(const std::string& path, uint32_t uid);

}  // namespace tun
