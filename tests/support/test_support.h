// Shared fixtures for all test tiers: temporary directories, processes run as
// another uid, commands with captured output, log capture.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace tun::test {

// A fresh directory under /tmp (mode 0755, so other uids can traverse it),
// removed with everything below it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void writeFile(const std::string& path, const std::string& data, mode_t mode = 0644);
std::string readFile(const std::string& path);
bool exists(const std::string& path);  // lstat
void removeAll(const std::string& path);

// Forks; the child sets groups, gid and uid, runs fn and exits with its result.
// Returns the child's wait status. Async-signal-safety is not a concern in
// tests; the child never returns into the test framework.
int runAs(uid_t uid, gid_t gid, const std::function<int()>& fn);

struct CommandResult {
  int status = -1;  // wait status
  std::string out;
  std::string err;
  int exitCode() const;
};
// Runs argv (argv[0] an absolute path) with stdin from `input`; optional uid.
CommandResult runCommand(const std::vector<std::string>& argv, const std::string& input = "",
                         int uid = -1);

// Points the process-wide logger at a temp file for the lifetime of the object.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  // Lines written so far, each without the date/time prefix.
  std::vector<std::string> lines() const;
  std::string text() const;
  bool contains(const std::string& needle) const;

 private:
  std::string path_;
  int fd_;
};

std::string binDir();
std::string sourceDir();

}  // namespace tun::test
