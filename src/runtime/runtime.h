// The per-user runtime directory: preparation from the user's home directory,
// mirroring of files and bounded directory trees, and the cache write-back.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "base/layout.h"
#include "base/result.h"
#include "base/sha256.h"

namespace tun {

struct RuntimeInfo {
  std::string dir;     // usersDir + "/" + uid
  std::string config;  // the configuration bytes (at most 64 MiB)
  std::string home;    // as passed in (absolute, cleaned)
  uint32_t uid = 0;
  uint32_t gid = 0;    // group of the home directory at preparation time
  Digest cacheSum{};
  bool hasCache = false;
};

// Called with the helper's lock held. Errors: "home: %v", "config: %v", or the
// unprefixed errors of the root-owned writes.
Result<RuntimeInfo> prepareRuntime(const Layout& layout, uint32_t uid, const std::string& home,
                                   const std::string& config);

// Copies a changed runtime cache.db back into the user's home as cache.db,
// owned by uid:gid, through ".cache.db.tun-sync" and one renameat.
Status writeBackCache(const RuntimeInfo& info);

}  // namespace tun
