/*
 * Walks the directory at layout.procRoot: for each numeric entry the status file gives the real
 * uid, the stat file the parent pid, and the exe link the name, with the status Name line as
 * fallback. An entry whose directory, status or stat cannot be opened or parsed is left out, so
 * processes that exit mid-walk simply drop from the list.
 */
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>

#include "base/path.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "platform/process_list.h"

namespace tun {
namespace {

// Reads a whole file relative to a process directory, retrying on EINTR; out is cleared first so
// one string is reused for every process, and anything over 1 MiB counts as a failure.
bool readSmall(int dirfd, const char* name, std::string* out) {
  UniqueFd fd(openat(dirfd, name, O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  char buf[4096];
  out->clear();
  for (;;) {
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out->append(buf, static_cast<size_t>(n));
    if (out->size() > (1 << 20)) return false;
  }
}

}  // namespace

Result<std::vector<PsRow>> listProcesses(const Layout& layout) {
  UniqueFd procfd(open(layout.procRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!procfd) return fail(pathError("open", layout.procRoot, errno));
  // The DIR stream takes ownership of its descriptor, so it gets a duplicate and procfd stays open
  // for the openat calls below.
  UniqueFd listfd(fcntl(procfd.get(), F_DUPFD_CLOEXEC, 0));
  if (!listfd) return fail(pathError("opendir", layout.procRoot, errno));
  DIR* d = fdopendir(listfd.get());
  if (!d) return fail(pathError("opendir", layout.procRoot, errno));
  listfd.release();  // owned by the DIR stream from here
  std::vector<PsRow> rows;
  std::string status, stat;
  while (struct dirent* e = readdir(d)) {
    auto pid = parseInt64(e->d_name);
    // Explicitly rejects a sign that parseInt64 might accept, so "+5" or "-1" is not a pid; names
    // such as "self" fail the parse.
    if (!pid || *pid <= 0 || e->d_name[0] == '+' || e->d_name[0] == '-') continue;
    // status, stat and exe are all read through this one directory descriptor rather than by path.
    UniqueFd pfd(openat(procfd.get(), e->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!pfd) continue;  // exited meanwhile
    uint32_t uid = 0;
    int64_t ppid = 0;
    if (!readSmall(pfd.get(), "status", &status) || !parseProcStatusUid(status, &uid)) continue;
    if (!readSmall(pfd.get(), "stat", &stat) || !parseProcStatPpid(stat, &ppid)) continue;
    PsRow row{uid == 0, *pid, ppid, {}};
    char buf[PATH_MAX + 1];
    ssize_t n = readlinkat(pfd.get(), "exe", buf, PATH_MAX);
    if (n > 0) {
      std::string exe(buf, static_cast<size_t>(n));
      // The kernel appends this suffix to the link of an executable that has been deleted;
      // "/usr/bin/foo (deleted)" is cut to "/usr/bin/foo" and named "foo".
      static const std::string kDeleted = " (deleted)";
      if (exe.size() > kDeleted.size() && exe.compare(exe.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
        exe.resize(exe.size() - kDeleted.size());
      row.name = baseName(exe);
    } else {
      // No executable (kernel thread, or gone): fall back to the short name.
      size_t k = status.find("Name:");
      if (k != std::string::npos) {
        // The value runs from just after "Name:" (k + 5) to the line's end, with the tab before it
        // trimmed.
        size_t end = status.find('\n', k);
        row.name = std::string(trimSpace(status.substr(k + 5, end == std::string::npos ? end : end - k - 5)));
      }
    }
    rows.push_back(std::move(row));
  }
  // procfd is closed separately by its UniqueFd when the function returns.
  closedir(d);
  return rows;
}

}  // namespace tun
