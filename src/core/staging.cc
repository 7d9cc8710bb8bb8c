// Staging of the core executable: a root-owned copy in the cores directory,
// written atomically and checked against the core signing requirement. The
// core is streamed (1 MiB at a time) and hashed as it is copied; it is never
// held in memory whole.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/log.h"
#include "base/path.h"
#include "base/sha256.h"
#include "base/unique_fd.h"
#include "core/core.h"
#include "runtime/files.h"
#include "service/auth.h"

namespace tun {
namespace {

constexpr int64_t kCoreLimit = 536870912;  // 512 MiB
constexpr size_t kChunk = 1 << 20;
const char* const kNotSane = "core: not a regular file of sane size";

ssize_t readRetry(int fd, char* buf, size_t n) {
  for (;;) {
    ssize_t r = ::read(fd, buf, n);
    if (r >= 0 || errno != EINTR) return r;
  }
}

Status writeFull(int fd, const char* p, size_t n, const std::string& path) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail(pathError("write", path, errno));
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

// Hashes at most limit+1 bytes of fd from its current offset. `size` receives
// the count read. A read error is returned as "read <path>: <reason>".
Result<Digest> hashStream(int fd, const std::string& path, int64_t limit, int64_t* size, char* buf) {
  Sha256 h;
  int64_t total = 0;
  for (;;) {
    size_t want = kChunk;
    if (limit >= 0 && static_cast<int64_t>(want) > limit + 1 - total) want = static_cast<size_t>(limit + 1 - total);
    if (want == 0) break;
    ssize_t n = readRetry(fd, buf, want);
    if (n < 0) return fail(pathError("read", path, errno));
    if (n == 0) break;
    h.update(buf, static_cast<size_t>(n));
    total += n;
  }
  *size = total;
  return h.finish();
}

// True when the staged file can be read and its content hashes to `want`; a
// file of another size is not hashed (it cannot match).
bool stagedMatches(const std::string& path, int64_t expect, const Digest& want, char* buf) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != expect) return false;
  int64_t n = 0;
  auto d = hashStream(fd.get(), path, -1, &n, buf);
  return d.ok() && n == expect && *d == want;
}

// Streams src (from offset 0, at most limit+1 bytes) into path + ".tmp"
// created with mode, hashing as it goes; fsync, exact mode, rename over path.
// Errors of src reads come back prefixed "core: "; the others are the file
// layer's, and the temporary file is removed on every failure but the rename.
Result<Digest> copyAtomic(int src, const std::string& srcPath, const std::string& path, mode_t mode, char* buf) {
  const std::string tmp = path + ".tmp";
  UniqueFd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!out) return fail(pathError("open", tmp, errno));
  auto discard = [&](Error e) -> Result<Digest> {
    out.reset();
    ::unlink(tmp.c_str());
    return fail(std::move(e));
  };
  if (::lseek(src, 0, SEEK_SET) < 0) return discard(withPrefix("core: ", pathError("seek", srcPath, errno)));
  Sha256 h;
  int64_t total = 0;
  for (;;) {
    size_t want = kChunk;
    if (static_cast<int64_t>(want) > kCoreLimit + 1 - total) want = static_cast<size_t>(kCoreLimit + 1 - total);
    if (want == 0) break;
    ssize_t n = readRetry(src, buf, want);
    if (n < 0) return discard(withPrefix("core: ", pathError("read", srcPath, errno)));
    if (n == 0) break;
    total += n;
    // The file grew past the limit after its size was checked: refused.
    if (total > kCoreLimit) return discard(Error{kNotSane});
    h.update(buf, static_cast<size_t>(n));
    if (auto st = writeFull(out.get(), buf, static_cast<size_t>(n), tmp); !st) return discard(st.error());
  }
  if (::fsync(out.get()) != 0) return discard(pathError("sync", tmp, errno));
  out.reset();
  if (::chmod(tmp.c_str(), mode) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return fail(pathError("chmod", tmp, e));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    return fail(Error{"rename " + tmp + " " + path + ": " + errnoText(e), e});
  }
  return h.finish();
}

}  // namespace

Result<std::string> prepareCore(Helper& h, const std::string& cleanedPath) {
  // O_NONBLOCK: a FIFO in place of the core must not block the open.
  UniqueFd fd(::open(cleanedPath.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(withPrefix("core: ", sysError(errno)));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kCoreLimit) return fail(kNotSane);
  int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl >= 0) (void)::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);

  std::unique_ptr<char[]> buf(new char[kChunk]);
  const std::string staged = joinPath(h.layout.coresDir, baseName(cleanedPath));

  // Reuse test first when this process has accepted a copy under that name:
  // only then can the staged file be reused, and the source is hashed once
  // more by the copy below if it cannot.
  auto known = h.coreSums.find(staged);
  if (known != h.coreSums.end()) {
    int64_t n = 0;
    auto d = hashStream(fd.get(), cleanedPath, kCoreLimit, &n, buf.get());
    if (!d) return fail(withPrefix("core: ", d.error()));
    if (n > kCoreLimit) return fail(kNotSane);
    if (auto s = mkdirRoot(h.layout.stateRoot, 0755); !s) return fail(s.error());
    if (auto s = mkdirRoot(h.layout.coresDir, 0700); !s) return fail(s.error());
    if (*d == known->second && stagedMatches(staged, n, *d, buf.get())) return staged;
  } else {
    if (auto s = mkdirRoot(h.layout.stateRoot, 0755); !s) return fail(s.error());
    if (auto s = mkdirRoot(h.layout.coresDir, 0700); !s) return fail(s.error());
  }

  auto digest = copyAtomic(fd.get(), cleanedPath, staged, 0700, buf.get());
  fd.reset();
  if (!digest) return fail(digest.error());

  if (!h.team.empty()) {
    if (auto v = verifyCode(h.layout.codesign, staged, coreRequirement(h.team), true); !v) {
      ::unlink(staged.c_str());
      h.coreSums.erase(staged);
      return fail(withPrefix("core signature check failed: ", v.error()));
    }
  }
  h.coreSums[staged] = *digest;
  log::line("core copy updated: " + staged + " (from " + cleanedPath + ")");
  return staged;
}

}  // namespace tun
