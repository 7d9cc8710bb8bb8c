// Owner-checked file primitives. Root-owned places are written with
// writeFileAtomic and mkdirRoot; a user's directory is only ever read through
// openUserDir and readUserFileAt, which open without following a symbolic link
// and check type, owner and size on the open descriptor, never on the path.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/sha256.h"
#include "base/unique_fd.h"

namespace tun {

// Writes data to path + ".tmp" (created with mode, then chmod to exactly mode
// whatever the umask), fsyncs it and renames it over path. On failure the
// target is untouched; the temporary file is removed except after a failed rename.
Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// Makes path a directory owned 0:0 with exactly mode; a non-directory (also a
// symbolic link) in its place is removed first; missing parents are created.
Status mkdirRoot(const std::string& path, mode_t mode);

struct UserDir {
  UniqueFd fd;
  struct stat st;
};
// Opens path (no-follow in the last component) as a directory owned by uid.
Result<UserDir> openUserDir(const std::string& path, uint32_t uid);

struct UserFile {
  std::string data;
  struct stat st;
};
// Reads name (a single component) relative to dirfd: a regular file owned by uid
// and at most limit bytes, else an error with the exact message.
Result<UserFile> readUserFileAt(int dirfd, const std::string& name, uint32_t uid, int64_t limit);

// Steps 1-4 of readUserFileAt: the open, checked descriptor (O_NONBLOCK
// cleared), for callers that stream the file instead of holding it whole.
struct UserFileFd {
  UniqueFd fd;
  struct stat st;
};
Result<UserFileFd> openUserFileAt(int dirfd, const std::string& name, uint32_t uid, int64_t limit);

// The outcome of copyUserFileAt. A read failure wins over a write failure, as
// if the whole file had been read before anything was written.
struct UserFileCopy {
  Status read;      // readUserFileAt's errors; when set, nothing was written
  Status write;     // writeFileAtomic's errors
  int64_t bytes = 0;  // bytes read (meaningful when read is ok)
  struct stat st {};  // the source's status checked on its descriptor
};
// readUserFileAt(dirfd, name, uid, limit) followed by writeFileAtomic(path, ..,
// mode), streamed through a bounded buffer. After a write failure the source is
// still read to its end, so its read errors and its size count as they would.
// hash, when given, receives every byte read.
UserFileCopy copyUserFileAt(int dirfd, const std::string& name, uint32_t uid, int64_t limit,
                            const std::string& path, mode_t mode, Sha256* hash = nullptr);

}  // namespace tun
