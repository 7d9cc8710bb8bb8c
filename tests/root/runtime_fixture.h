// Hostile home directories for the runtime tests: real owners, modes, links,
// FIFOs, sockets and devices, made as root.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "support/test_support.h"

namespace tun::test::rt {

inline constexpr uid_t kUser = 1001;
inline constexpr uid_t kOther = 1002;
inline constexpr gid_t kUserGroup = 1001;
inline constexpr gid_t kHomeGroup = 1234;  // differs from the user's primary group on purpose

// Builds the message from errno, so it must run right after the call that failed.
inline void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what + ": " + std::strerror(errno));
}

inline void own(const std::string& path, uid_t uid, gid_t gid = kUserGroup) {
  // lchown changes a link itself, not its target. The group defaults to kUserGroup.
  check(::lchown(path.c_str(), uid, gid) == 0, "lchown " + path);
}

inline std::string mkdirOwned(const std::string& path, uid_t uid = kUser, mode_t mode = 0755) {
  check(::mkdir(path.c_str(), mode) == 0, "mkdir " + path);
  // chmod repeats the mode because mkdir's mode is reduced by the umask.
  check(::chmod(path.c_str(), mode) == 0, "chmod " + path);
  own(path, uid);
  return path;
}

inline std::string fileOwned(const std::string& path, const std::string& data, uid_t uid = kUser,
                             mode_t mode = 0644) {
  writeFile(path, data, mode);
  own(path, uid);
  return path;
}

// A sparse file of exactly size bytes.
inline std::string sparseOwned(const std::string& path, off_t size, uid_t uid = kUser) {
  // ftruncate extends the file to size without writing any data.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  check(fd >= 0, "open " + path);
  check(::ftruncate(fd, size) == 0, "ftruncate " + path);
  ::close(fd);
  own(path, uid);
  return path;
}

inline std::string symlinkOwned(const std::string& target, const std::string& path, uid_t uid = kUser) {
  check(::symlink(target.c_str(), path.c_str()) == 0, "symlink " + path);
  own(path, uid);
  return path;
}

inline std::string fifoOwned(const std::string& path, uid_t uid = kUser) {
  check(::mkfifo(path.c_str(), 0644) == 0, "mkfifo " + path);
  own(path, uid);
  return path;
}

inline std::string socketOwned(const std::string& path, uid_t uid = kUser) {
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  check(s >= 0, "socket");
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  // bind creates the socket file. After close it stays as a socket with no listener, which is why
  // opening it fails.
  check(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0, "bind " + path);
  ::close(s);
  own(path, uid);
  return path;
}

inline std::string nullDeviceOwned(const std::string& path, uid_t uid = kUser) {
  // Creating a character device node with mknod needs root.
  check(::mknod(path.c_str(), S_IFCHR | 0644, makedev(1, 3)) == 0, "mknod " + path);
  own(path, uid);
  return path;
}

inline struct stat lstatOf(const std::string& path) {
  struct stat st;
  // lstat reports on a link itself, so a link's own owner and mode are checked.
  check(::lstat(path.c_str(), &st) == 0, "lstat " + path);
  return st;
}

inline void setMtime(const std::string& path, time_t sec, long nsec) {
  struct timespec t[2] = {{sec, nsec}, {sec, nsec}};
  // Sets both the access and the modification time, on a link itself rather than its target.
  check(::utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW) == 0, "utimensat " + path);
}

// Runs fn with the process umask set to mask, restoring it afterwards.
template <class F>
auto withUmask(mode_t mask, F fn) {
  // umask is per process, so other threads see the mask while fn runs. The mask is restored after
  // fn returns, and fn's result is passed back.
  mode_t old = ::umask(mask);
  auto r = fn();
  ::umask(old);
  return r;
}

}  // namespace tun::test::rt
