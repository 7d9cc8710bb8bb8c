// Mirroring of single files and bounded directory trees from a user's
// directory (reached through a descriptor from openUserDir) into root-owned
// copies. One MirrorBudget bounds a whole runtime preparation.
#pragma once

#include <sys/stat.h>
#include <time.h>

#include <cstdint>
#include <string>
#include <vector>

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

// mirrorFile after its status lookup: src is name's status, taken without
// following links (mirrorDir has just looked it up for its listing). The copy
// checks type, owner and size again on the descriptor it reads.
Status mirrorFileWithStatus(int parentFd, const std::string& name, uint32_t uid, const std::string& dest,
                            MirrorBudget& budget, const struct stat& src);

// Mirrors the directory name (relative to parentFd) to dest: root-owned 0755
// directories, at most depth kMirrorMaxDepth. Logs what fails and goes on.
void mirrorDir(int parentFd, const std::string& name, uint32_t uid, const std::string& dest, int depth,
               MirrorBudget& budget);

// At most max names of the directory dirFd, "." and ".." left out, in the
// order the system returns them, read from its start; a listing error ends
// the list. The descriptor's offset moves with the reading.
std::vector<std::string> listNames(int dirFd, size_t max);

}  // namespace tun
