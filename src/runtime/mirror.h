// Mirroring of single files and bounded directory trees from a user's
// directory (reached through a descriptor from openUserDir) into root-owned
// copies. One MirrorBudget bounds a whole runtime preparation.
#pragma once

#include <sys/stat.h>
#include <time.h>

#include <cstdint>
#include <string>

#include "base/result.h"

namespace tun {

inline constexpr int64_t kMirrorSizeLimit = int64_t{2} << 30;  // bytes copied per preparation
inline constexpr int64_t kMirrorFileLimit = int64_t{256} << 20;  // one file
inline constexpr int64_t kMirrorCountLimit = 5000;  // directory entries per preparation
inline constexpr int kMirrorMaxDepth = 4;  // a top-level directory has depth 0

// Running totals of one preparation, shared by every call it makes.
struct MirrorBudget {
  int64_t size = 0;   // bytes copied so far
  int64_t count = 0;  // directory entries met so far by mirrorDir
};

// "skipped": the source is not a regular file owned by the user. Recognise it
// with isSkipped, never by its text.
Error errSkipped();
bool isSkipped(const Error& e);

// The modification time of a status, to the nanosecond.
struct timespec mtimeOf(const struct stat& st);

// Copies name (relative to parentFd) to dest as a root-owned 0644 file with the
// source's times, unless dest is an up-to-date regular file. Errors: errSkipped,
// "mirror size limit reached", readUserFileAt's and writeFileAtomic's errors;
// dest is unchanged on every failure.
Status mirrorFile(int parentFd, const std::string& name, uint32_t uid, const std::string& dest, MirrorBudget& budget);

// Mirrors the directory name (relative to parentFd) to dest: root-owned 0755
// directories, at most depth kMirrorMaxDepth. Logs what fails and goes on.
void mirrorDir(int parentFd, const std::string& name, uint32_t uid, const std::string& dest, int depth,
               MirrorBudget& budget);

}  // namespace tun
