/*
 * Mirrors a user's directory tree into a root-owned destination: directories must belong to uid
 * and are recreated with mkdirRoot, regular files owned by uid are copied with copyUserFileAt, and
 * everything else is passed over. One MirrorBudget is shared by the whole walk, counting entries
 * against kMirrorCountLimit and bytes against kMirrorSizeLimit, with depth bounded by
 * kMirrorMaxDepth. A copied file gets the source's modification time, so a later pass copies it
 * again only once the source is newer.
 */
#include "runtime/mirror.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "base/log.h"
#include "base/path.h"
#include "base/unique_fd.h"
#include "runtime/files.h"

namespace tun {
namespace {

// Distinct from every errno, so the marker can never come from the system.
constexpr int kSkippedMark = -0x736b6970;

// Compares seconds first, then nanoseconds.
bool later(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

}  // namespace

// Read entry by entry, so a huge directory costs no more than the names kept.
std::vector<std::string> listNames(int dirFd, size_t max) {
  // The DIR stream gets a duplicate so closedir leaves dirFd open; the duplicate shares dirFd's
  // read position, hence the rewind before reading. "." and ".." are skipped, and reading stops at
  // max names.
  std::vector<std::string> names;
  if (max == 0) return names;
  int fd = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return names;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return names;
  }
  ::rewinddir(d);
  while (const struct dirent* e = ::readdir(d)) {
    std::string_view n(e->d_name);
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
    if (names.size() == max) break;
  }
  ::closedir(d);
  return names;
}

// The marker in sys lets callers tell a deliberate skip from a system error and leave it unlogged.
Error errSkipped() { return Error{"skipped", kSkippedMark}; }
bool isSkipped(const Error& e) { return e.sys == kSkippedMark; }

Status mirrorFileWithStatus(int parentFd, const std::string& name, uint32_t uid, const std::string& dest,
                            MirrorBudget& budget, const struct stat& src) {
  // Non-regular entries and files of another owner are skipped, not reported as errors.
  if (!S_ISREG(src.st_mode) || src.st_uid != uid) return fail(errSkipped());
  struct stat dst;
  // A regular destination whose modification time is not older than the source's counts as up to
  // date and is left alone.
  if (::lstat(dest.c_str(), &dst) == 0 && S_ISREG(dst.st_mode) && !later(mtimeOf(src), mtimeOf(dst))) {
    return Status::Ok();
  }
  // The check uses the size from the stat; the budget then grows by the bytes actually read, which
  // differ if the file changed since.
  if (budget.size + src.st_size > kMirrorSizeLimit) return fail("mirror size limit reached");
  UserFileCopy c = copyUserFileAt(parentFd, name, uid, kMirrorFileLimit, dest, 0644);
  if (!c.read) return c.read;
  budget.size += c.bytes;  // counts even when the write fails
  if (!c.write) return c.write;
  const struct timespec t = mtimeOf(c.st);
  // The destination takes the source's time so the check above holds on the next pass; if setting
  // it fails the file is simply copied again then.
  const struct timespec times[2] = {t, t};
  (void)::utimensat(AT_FDCWD, dest.c_str(), times, AT_SYMLINK_NOFOLLOW);
  return Status::Ok();
}

// Stats name without following a link and applies the same checks as the walk.
Status mirrorFile(int parentFd, const std::string& name, uint32_t uid, const std::string& dest, MirrorBudget& budget) {
  struct stat src;
  if (::fstatat(parentFd, name.c_str(), &src, AT_SYMLINK_NOFOLLOW) != 0) return fail(sysError(errno));
  return mirrorFileWithStatus(parentFd, name, uid, dest, budget, src);
}

void mirrorDir(int parentFd, const std::string& name, uint32_t uid, const std::string& dest, int depth,
               MirrorBudget& budget) {
  if (depth > kMirrorMaxDepth) return;
  UniqueFd fd(::openat(parentFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return;
  struct stat st;
  // The opened directory itself must belong to uid, not just the path.
  if (::fstat(fd.get(), &st) != 0 || st.st_uid != uid) return;
  if (Status s = mkdirRoot(dest, 0755); !s) {
    log::line("mirror: " + dest + ": " + s.error().text);
    return;
  }
  // Only the names the entry budget can still take, plus the one that passes
  // it (that one logs the limit); at least that one once the limit is past.
  const int64_t room = std::max<int64_t>(kMirrorCountLimit - budget.count, 0) + 1;
  // Example: with budget.count at the limit minus 2, room is 3: two names pass and the third
  // pushes count past the limit and logs it. Entries of any type count toward the limit.
  for (const std::string& n : listNames(fd.get(), static_cast<size_t>(room))) {
    // The budget is shared with the recursion, so once a subdirectory reaches the limit, each
    // enclosing level logs it again on its next name, if it has one, and stops.
    if (++budget.count > kMirrorCountLimit) {
      log::line("mirror: file count limit reached, rest of " + dest + " skipped");
      return;
    }
    struct stat es;
    if (::fstatat(fd.get(), n.c_str(), &es, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const std::string to = joinPath(dest, n);
    if (S_ISDIR(es.st_mode)) {
      mirrorDir(fd.get(), n, uid, to, depth + 1, budget);
    } else if (S_ISREG(es.st_mode)) {
      Status s = mirrorFileWithStatus(fd.get(), n, uid, to, budget, es);
      if (!s && !isSkipped(s.error())) log::line("mirror: " + to + ": " + s.error().text);
    }
  }
}

}  // namespace tun
