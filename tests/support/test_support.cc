/*
 * Gives tests filesystem helpers, child processes that drop to another uid, commands run with
 * piped stdin, stdout and stderr, and a log redirect. TempDir and LogCapture are scoped: each
 * constructor creates a unique entry under /tmp and the destructor removes it. LogCapture also
 * points the process-wide logger at its file until it is destroyed. runAs and runCommand both fork
 * and, in the child, drop supplementary groups, then the gid, then the uid. If any of those steps
 * fails the child exits with 120, so a test can tell a failed drop from a result of the code under
 * test.
 */
#include "support/test_support.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/log.h"

// environ is handed unchanged to execve, so commands inherit the test process's environment.
extern char** environ;

namespace tun::test {

TempDir::TempDir() {
  // mkdtemp rewrites the trailing XXXXXX in place, so the template must be a writable array rather
  // than a string literal.
  char tmpl[] = "/tmp/tuntest.XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
  // mkdtemp creates the directory with mode 0700, and widening it lets children running under
  // another uid in runAs or runCommand reach files inside.
  chmod(path_.c_str(), 0755);
}

TempDir::~TempDir() { removeAll(path_); }

void removeAll(const std::string& path) {
  std::error_code ec;
  // The error_code overload keeps remove_all from throwing, so a failed cleanup inside the TempDir
  // destructor is ignored instead of terminating the test.
  std::filesystem::remove_all(path, ec);
}

void writeFile(const std::string& path, const std::string& data, mode_t mode) {
  // O_TRUNC discards any earlier content, and mode takes effect only when the file is created,
  // which is why fchmod follows the writes.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw std::runtime_error("open " + path);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = write(fd, data.data() + off, data.size() - off);
    // A short write only advances off and loops, while a zero or negative return closes the
    // descriptor and throws.
    if (n <= 0) {
      close(fd);
      throw std::runtime_error("write " + path);
    }
    off += static_cast<size_t>(n);
  }
  // fchmod sets the exact mode even when the file already existed or the umask cleared bits at
  // creation.
  fchmod(fd, mode);
  close(fd);
}

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool exists(const std::string& path) {
  struct stat st;
  // lstat does not follow symlinks, so a dangling link still counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

int runAs(uid_t uid, gid_t gid, const std::function<int()>& fn) {
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // setgroups and setgid must run before setuid, because once the uid is no longer root the
    // process can no longer change its groups.
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(120);
    int rc = fn();
    // _exit skips the atexit handlers and stdio buffers inherited from the test process, and fn's
    // result becomes the exit code, keeping only its low 8 bits.
    _exit(rc);
  }
  int status = 0;
  // Only EINTR is retried, and the caller receives the raw wait status rather than the exit code.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// A child ended by a signal has no exit code, so -1 is returned.
int CommandResult::exitCode() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

CommandResult runCommand(const std::vector<std::string>& argv, const std::string& input, int uid) {
  int in[2], out[2], err[2];
  // With O_CLOEXEC on every pipe end, the executed program keeps only the copies that dup2 places
  // on descriptors 0, 1 and 2.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    if (uid >= 0) {
      if (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(uid)) != 0 || setuid(static_cast<uid_t>(uid)) != 0) _exit(120);
    }
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // execve does no PATH search, so argv[0] must be a full path, and exit code 127 reports a
    // failed exec.
    execve(args[0], args.data(), environ);
    _exit(127);
  }
  // The parent closes its copies of the child's ends so that reads on out and err reach EOF once
  // the child closes them.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  CommandResult r;
  size_t inOff = 0;
  int inFd = in[1];
  // With no input, stdin is closed at once and the child sees EOF. Otherwise the write end is made
  // non-blocking, so a full pipe can never stall the loop that also drains the output.
  if (input.empty()) {
    close(inFd);
    inFd = -1;
  } else {
    fcntl(inFd, F_SETFL, O_NONBLOCK);
  }
  bool outOpen = true, errOpen = true;
  char buf[65536];
  // Stdout and stderr are read while stdin is being fed, until both close, so no pipe can fill up
  // and block the child.
  while (outOpen || errOpen) {
    // poll ignores entries with a negative fd, which is how closed streams and an absent stdin
    // drop out of the set.
    struct pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {inFd, POLLOUT, 0}};
    if (!outOpen) fds[0].fd = -1;
    if (!errOpen) fds[1].fd = -1;
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Any revents, including POLLHUP, triggers a read, and a read that returns zero or fails marks
    // that stream as finished.
    if (fds[0].revents) {
      ssize_t n = read(out[0], buf, sizeof buf);
      if (n <= 0) outOpen = false; else r.out.append(buf, static_cast<size_t>(n));
    }
    if (fds[1].revents) {
      ssize_t n = read(err[0], buf, sizeof buf);
      if (n <= 0) errOpen = false; else r.err.append(buf, static_cast<size_t>(n));
    }
    if (inFd >= 0 && fds[2].revents) {
      ssize_t n = write(inFd, input.data() + inOff, input.size() - inOff);
      if (n > 0) inOff += static_cast<size_t>(n);
      // Stdin is closed once every byte is written or a write fails.
      if (n < 0 || inOff == input.size()) {
        close(inFd);
        inFd = -1;
      }
    }
  }
  if (inFd >= 0) close(inFd);
  close(out[0]);
  close(err[0]);
  // The child is reaped only after both of its output streams are fully drained.
  while (waitpid(pid, &r.status, 0) < 0 && errno == EINTR) {
  }
  return r;
}

LogCapture::LogCapture() {
  char tmpl[] = "/tmp/tunlog.XXXXXX";
  // O_APPEND keeps every log write at the end of the file, while text() reads the file separately
  // by path.
  fd_ = mkostemp(tmpl, O_CLOEXEC | O_APPEND);
  if (fd_ < 0) throw std::runtime_error("mkostemp");
  path_ = tmpl;
  tun::log::setFd(fd_);
}

LogCapture::~LogCapture() {
  // The logger goes back to stderr before the descriptor it was using is closed.
  tun::log::setFd(2);
  close(fd_);
  unlink(path_.c_str());
}

std::string LogCapture::text() const { return readFile(path_); }

std::vector<std::string> LogCapture::lines() const {
  std::vector<std::string> out;
  // Each line loses its first 20 characters, the width of the date and time prefix, and a shorter
  // line is kept whole.
  std::istringstream in(text());
  std::string l;
  while (std::getline(in, l)) out.push_back(l.size() >= 20 ? l.substr(20) : l);
  return out;
}

bool LogCapture::contains(const std::string& needle) const { return text().find(needle) != std::string::npos; }

// Both values are fixed when this file is compiled.
std::string binDir() { return TUN_BIN_DIR; }
std::string sourceDir() { return TUN_SOURCE_DIR; }

}  // namespace tun::test
