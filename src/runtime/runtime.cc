#include "runtime/runtime.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>

#include "base/log.h"
#include "base/path.h"
#include "base/unique_fd.h"
#include "mirror/providers.h"
#include "runtime/files.h"
#include "runtime/mirror.h"

namespace tun {
namespace {

constexpr int64_t kConfigLimit = int64_t{64} << 20;
constexpr int64_t kCacheLimit = int64_t{256} << 20;
constexpr size_t kCopyBuffer = 1 << 20;
constexpr const char* kCacheName = "cache.db";
constexpr const char* kSyncName = ".cache.db.tun-sync";
constexpr std::array<const char*, 7> kDataFiles = {"geoip.metadb", "geosite.dat", "GeoIP.dat", "GeoSite.dat",
                                                   "Country.mmdb", "geoip.db",     "ASN.mmdb"};

// read(2), retried on EINTR.
ssize_t readSome(int fd, char* buf, size_t n) {
  for (;;) {
    ssize_t r = ::read(fd, buf, n);
    if (r >= 0 || errno != EINTR) return r;
  }
}

}  // namespace

Result<RuntimeInfo> prepareRuntime(const Layout& layout, uint32_t uid, const std::string& home,
                                   const std::string& config) {
  auto hd = openUserDir(home, uid);
  if (!hd) return fail(withPrefix("home: ", std::move(hd.error())));
  const int homeFd = hd->fd.get();
  auto cfg = readUserFileAt(homeFd, baseName(config), uid, kConfigLimit);
  if (!cfg) return fail(withPrefix("config: ", std::move(cfg.error())));

  RuntimeInfo info;
  info.dir = layout.usersDir + "/" + std::to_string(uid);
  for (auto [path, mode] : {std::pair<const std::string&, mode_t>{layout.stateRoot, 0755},
                            std::pair<const std::string&, mode_t>{layout.usersDir, 0755},
                            std::pair<const std::string&, mode_t>{info.dir, 0700}}) {
    if (Status s = mkdirRoot(path, mode); !s) return fail(std::move(s.error()));
  }
  info.config = std::move(cfg->data);
  info.home = home;
  info.uid = uid;
  info.gid = hd->st.st_gid;

  // The cache is copied at every preparation (hashed while it streams); a
  // user's cache that fails any check leaves the runtime without one.
  const std::string cachePath = joinPath(info.dir, kCacheName);
  Sha256 h;
  UserFileCopy c = copyUserFileAt(homeFd, kCacheName, uid, kCacheLimit, cachePath, 0600, &h);
  if (!c.read) {
    ::unlink(cachePath.c_str());
  } else if (!c.write) {
    return fail(std::move(c.write.error()));
  } else {
    info.cacheSum = h.finish();
    info.hasCache = true;
  }

  MirrorBudget budget;
  for (const char* name : kDataFiles) {
    Status s = mirrorFile(homeFd, name, uid, joinPath(info.dir, name), budget);
    if (!s && !isSkipped(s.error()) && s.error().sys != ENOENT) {
      log::line(std::string("mirror: ") + name + ": " + s.error().text);
    }
  }
  for (const std::string& name : mirror::Dirs(info.config)) {
    mirrorDir(homeFd, name, uid, joinPath(info.dir, name), 0, budget);
  }
  return info;
}

Status writeBackCache(const RuntimeInfo& info) {
  const std::string src = joinPath(info.dir, kCacheName);
  // Only root's own regular file counts: a symbolic link (to a root-only file)
  // or a FIFO planted there must neither be copied into the home nor block
  // the exit watcher. Anything else is "no cache": nothing to write back.
  UniqueFd in(::open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in) return Status::Ok();
  struct stat st;
  if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0) return Status::Ok();
  const int flags = ::fcntl(in.get(), F_GETFL);
  if (flags < 0 || ::fcntl(in.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return Status::Ok();
  std::unique_ptr<char[]> buf(new char[kCopyBuffer]);

  // An unchanged cache costs one read and one digest; the home directory is
  // then not touched at all. Read errors mean there is nothing to write back.
  if (info.hasCache) {
    Sha256 h;
    for (;;) {
      ssize_t n = readSome(in.get(), buf.get(), kCopyBuffer);
      if (n < 0) return Status::Ok();
      if (n == 0) break;
      h.update(buf.get(), static_cast<size_t>(n));
    }
    if (h.finish() == info.cacheSum) return Status::Ok();
    if (::lseek(in.get(), 0, SEEK_SET) != 0) return Status::Ok();
  }

  auto hd = openUserDir(info.home, info.uid);
  if (!hd) return fail(std::move(hd.error()));
  const int homeFd = hd->fd.get();
  ::unlinkat(homeFd, kSyncName, 0);  // a leftover of an earlier failed write-back
  // O_EXCL|O_NOFOLLOW: whatever appears under this name meanwhile makes the
  // write-back fail; nothing is ever written through it.
  UniqueFd out(::openat(homeFd, kSyncName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!out) return fail(sysError(errno));
  Status err;
  for (;;) {
    ssize_t n = readSome(in.get(), buf.get(), kCopyBuffer);
    if (n < 0) {  // the runtime cache cannot be read after all: nothing to write back
      out.reset();
      ::unlinkat(homeFd, kSyncName, 0);
      return Status::Ok();
    }
    if (n == 0) break;
    for (ssize_t off = 0; off < n && err;) {
      ssize_t w = ::write(out.get(), buf.get() + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        err = fail(sysError(errno));
        break;
      }
      off += w;
    }
    if (!err) break;
  }
  if (err && ::fsync(out.get()) != 0) err = fail(sysError(errno));
  if (err && ::fchown(out.get(), info.uid, info.gid) != 0) err = fail(sysError(errno));
  out.reset();
  if (!err) {
    ::unlinkat(homeFd, kSyncName, 0);
    return err;
  }
  if (::renameat(homeFd, kSyncName, homeFd, kCacheName) != 0) return fail(sysError(errno));
  return Status::Ok();
}

}  // namespace tun
