/*
 * Implements the owner-checked file primitives. Writes to root-owned places go to path + ".tmp"
 * and end in finishAtomic, which fsyncs, closes, sets the exact mode and renames. User files are
 * opened once by descriptor in openUserFileAt, which holds the type, owner and size checks, then
 * either read whole by readUserFileAt or streamed by copyUserFileAt into the same
 * temporary-file-and-finishAtomic path that writeFileAtomic uses. mkdirRoot relies on mkdirAll to
 * create missing parents.
 */
#include "runtime/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "base/path.h"

namespace tun {
namespace {

// Streaming buffer: copies never hold more than this of a file in memory.
constexpr size_t kCopyBuffer = 1 << 20;

// write may store fewer bytes than asked, so the loop advances p and n until all is written,
// retrying EINTR; any other error becomes a "write" path error on name.
Status writeAll(int fd, const char* p, size_t n, const std::string& name) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail(pathError("write", name, errno));
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return Status::Ok();
}

// Builds "rename FROM TO: text" and keeps err as the error's system code.
Status renameError(const std::string& from, const std::string& to, int err) {
  return fail(Error{"rename " + from + " " + to + ": " + errnoText(err), err});
}

// Flush, close, exact mode, rename: the end of every atomic write. The
// temporary file is removed on failure, except when the rename fails.
Status finishAtomic(UniqueFd out, const std::string& tmp, const std::string& path, mode_t mode) {
  // fsync comes before the rename so that the name path never refers to a file whose data is not
  // yet on disk.
  if (::fsync(out.get()) != 0) {
    int e = errno;
    out.reset();
    ::unlink(tmp.c_str());
    return fail(pathError("sync", tmp, e));
  }
  out.reset();  // an error of the close is ignored: the data is on disk already
  // chmod after creation sets exactly mode, since the mode given to open was reduced by the umask.
  if (::chmod(tmp.c_str(), mode) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return fail(pathError("chmod", tmp, e));
  }
  // A failed rename keeps the temporary file and reports both names.
  if (::rename(tmp.c_str(), path.c_str()) != 0) return renameError(tmp, path, errno);
  return Status::Ok();
}

// Recurses to the parent first, stopping at ".", "/" or a path that is its own parent, then
// creates path; mkdir's mode is reduced by the umask.
Status mkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Status::Ok();
    return fail(pathError("mkdir", path, ENOTDIR));
  }
  std::string parent = dirName(path);
  if (parent != path && parent != "." && parent != "/") {
    if (Status s = mkdirAll(parent, mode); !s) return s;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int e = errno;
    // Another process may create the directory between the stat and the mkdir; if one is there now
    // the call counts as success.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Status::Ok();
    return fail(pathError("mkdir", path, e));
  }
  return Status::Ok();
}

}  // namespace

Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  // O_TRUNC below means a temporary file left by an earlier failed run is overwritten, not
  // appended to.
  const std::string tmp = path + ".tmp";
  UniqueFd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!out) return fail(pathError("open", tmp, errno));
  // On a write error the partial temporary file is closed and removed and the target is not
  // touched.
  if (Status s = writeAll(out.get(), data.data(), data.size(), tmp); !s) {
    out.reset();
    ::unlink(tmp.c_str());
    return s;
  }
  return finishAtomic(std::move(out), tmp, path, mode);
}

Status mkdirRoot(const std::string& path, mode_t mode) {
  struct stat st;
  // lstat, not stat: a symbolic link is itself removed rather than followed to whatever it names.
  if (::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0) return fail(pathError("remove", path, errno));
  }
  if (Status s = mkdirAll(path, mode); !s) return s;
  // Only path itself is given owner 0:0 and the exact mode; parents created by mkdirAll keep the
  // umask-reduced mode.
  int rc;
  do {
    rc = ::lchown(path.c_str(), 0, 0);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(pathError("lchown", path, errno));
  if (::chmod(path.c_str(), mode) != 0) return fail(pathError("chmod", path, errno));
  return Status::Ok();
}

Result<UserDir> openUserDir(const std::string& path, uint32_t uid) {
  // O_NOFOLLOW makes a symbolic link in the last component fail the open, and the fstat below
  // checks the very directory that was opened.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail(sysError(errno));
  UserDir d;
  if (::fstat(fd.get(), &d.st) != 0) return fail(sysError(errno));
  if (!S_ISDIR(d.st.st_mode) || d.st.st_uid != uid) return fail("not a directory owned by the requesting user");
  d.fd = std::move(fd);
  return d;
}

Result<UserFileFd> openUserFileAt(int dirfd, const std::string& name, uint32_t uid, int64_t limit) {
  // O_NONBLOCK: the open of a FIFO or a device returns at once; the type check
  // below then refuses it.
  UniqueFd fd(::openat(dirfd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(sysError(errno));
  UserFileFd f;
  if (::fstat(fd.get(), &f.st) != 0) return fail(sysError(errno));
  if (!S_ISREG(f.st.st_mode)) return fail("not a regular file");
  if (f.st.st_uid != uid) return fail("not owned by the requesting user");
  if (f.st.st_size > limit) return fail("too large (" + std::to_string(f.st.st_size) + " bytes)");
  // O_NONBLOCK is cleared once the checks pass, so later reads on the regular file block normally.
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(sysError(errno));
  f.fd = std::move(fd);
  return f;
}

Result<UserFile> readUserFileAt(int dirfd, const std::string& name, uint32_t uid, int64_t limit) {
  auto f = openUserFileAt(dirfd, name, uid, limit);
  if (!f) return fail(std::move(f.error()));
  UserFile out;
  out.st = f->st;
  // Never more than limit + 1 bytes, whatever the file has grown to since fstat.
  const int64_t cap = limit + 1;
  // The buffer starts at st_size + 1 bytes, capped at limit + 1: with limit 10 and st_size 4 it
  // holds 5, and a read that returns 0 after 4 bytes ends with got 4.
  out.data.resize(static_cast<size_t>(std::min<int64_t>(std::max<int64_t>(f->st.st_size, 0) + 1, cap)));
  int64_t got = 0;
  for (;;) {
    // A full buffer grows toward cap: with limit 10 and a file grown to 12 bytes, 5 read bytes
    // grow it to min(11, 5 + 4096) = 11, 11 bytes fill it, and got 11 > 10 gives "too large".
    if (got == static_cast<int64_t>(out.data.size())) {
      if (got >= cap) break;
      out.data.resize(static_cast<size_t>(std::min<int64_t>(cap, got + std::max<int64_t>(got, 4096))));
    }
    ssize_t n = ::read(f->fd.get(), out.data.data() + got, out.data.size() - static_cast<size_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(pathError("read", name, errno));
    }
    if (n == 0) break;
    got += n;
  }
  if (got > limit) return fail("too large");
  out.data.resize(static_cast<size_t>(got));
  return out;
}

// The source is opened and checked by openUserFileAt; failing that, only read is set and nothing
// is created.
UserFileCopy copyUserFileAt(int dirfd, const std::string& name, uint32_t uid, int64_t limit, const std::string& path,
                            mode_t mode, Sha256* hash) {
  UserFileCopy r;
  auto in = openUserFileAt(dirfd, name, uid, limit);
  if (!in) {
    r.read = fail(std::move(in.error()));
    return r;
  }
  r.st = in->st;
  const std::string tmp = path + ".tmp";
  UniqueFd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  // A failed open of the temporary file is recorded in write but does not stop the read, so the
  // hash and the byte count still cover the whole source.
  if (!out) r.write = fail(pathError("open", tmp, errno));
  // Closes and removes the temporary file at most once: after the first call out is empty, so
  // later writes are skipped and a second call does nothing.
  auto dropTmp = [&] {
    if (out) {
      out.reset();
      ::unlink(tmp.c_str());
    }
  };
  // At most limit + 1 bytes are read: with limit 10 a 12-byte file stops at total 11, which
  // exceeds 10 and gives "too large".
  const int64_t cap = limit + 1;
  // A fixed buffer, never sized from st_size: a file that was empty at the
  // fstat and grew since must still be read in large chunks.
  std::unique_ptr<char[]> buf(new char[kCopyBuffer]);
  int64_t total = 0;
  while (total < cap) {
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(kCopyBuffer), cap - total));
    ssize_t n = ::read(in->fd.get(), buf.get(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      r.read = fail(pathError("read", name, errno));
      break;
    }
    if (n == 0) break;
    total += n;
    if (hash) hash->update(buf.get(), static_cast<size_t>(n));
    if (out) {
      if (Status s = writeAll(out.get(), buf.get(), static_cast<size_t>(n), tmp); !s) {
        r.write = std::move(s);
        dropTmp();
      }
    }
  }
  in->fd.reset();
  if (r.read.ok() && total > limit) r.read = fail("too large");
  // A read failure wins: the temporary file is removed and any write error is reset to Ok,
  // matching what readUserFileAt followed by writeFileAtomic would report.
  if (!r.read.ok()) {
    dropTmp();
    r.write = Status::Ok();
    return r;
  }
  r.bytes = total;
  if (!r.write.ok()) return r;
  // finishAtomic takes out and completes the copy exactly as writeFileAtomic would.
  r.write = finishAtomic(std::move(out), tmp, path, mode);
  return r;
}

}  // namespace tun
