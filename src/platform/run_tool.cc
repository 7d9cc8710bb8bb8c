/*
 * Launches a tool with posix_spawn, wiring standard input to /dev/null and standard output and
 * error to a close-on-exec pipe or /dev/null as ToolOutput asks. The parent then reads the pipe to
 * end of file, reaps the child with waitpid, and turns the wait status into ToolRun::failure;
 * toolErrorText joins that failure with the trimmed output.
 */
#include "platform/run_tool.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/text.h"
#include "base/unique_fd.h"
#include "platform/fd.h"

extern char** environ;

namespace tun {
namespace {

// The system's description is lowercased: a description "Killed" becomes "signal: killed"; with no
// description it is "signal 9" for signal 9.
std::string signalText(int sig) {
  const char* s = strsignal(sig);
  if (s == nullptr) return "signal " + std::to_string(sig);
  std::string name = s;
  for (auto& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return "signal: " + name;
}

}  // namespace

ToolRun runTool(const std::string& path, const std::vector<std::string>& args, ToolOutput output) {
  ToolRun r;
  int p[2] = {-1, -1};
  // The pipe is created even for Discard, in which case nothing writes to it and output stays
  // empty.
  if (pipeCloexec(p) != 0) {
    r.sys = errno;
    r.failure = errnoText(r.sys);
    return r;
  }
  // Both ends are closed by UniqueFd on every return path.
  UniqueFd rd(p[0]), wr(p[1]);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (output == ToolOutput::Combined) {
    // dup2 in the child gives descriptors 1 and 2 without close-on-exec, while the pipe's own ends
    // are still closed at exec.
    posix_spawn_file_actions_adddup2(&fa, wr.get(), 1);
    posix_spawn_file_actions_adddup2(&fa, wr.get(), 2);
  } else if (output == ToolOutput::StdoutOnly) {
    posix_spawn_file_actions_adddup2(&fa, wr.get(), 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    // Standard error shares the /dev/null descriptor opened as standard output.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
  }
  // The tool starts with default signal handling and an empty mask, whatever
  // the calling thread has blocked.
  posix_spawnattr_t attr;
  initSpawnAttr(&attr);

  std::vector<char*> argv;
  // argv[0] is the path itself; the pointers stay valid while path and args are alive, which
  // covers the spawn call.
  argv.push_back(const_cast<char*>(path.c_str()));
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The parent's write end must be closed before reading, or the read below would never see end of
  // file because the parent itself still holds a writer.
  wr.reset();
  if (rc != 0) {
    r.sys = rc;
    r.failure = "fork/exec " + path + ": " + errnoText(rc);
    return r;
  }
  // Draining comes before waitpid: a tool that fills the pipe would block on its write while the
  // parent waited for it to exit.
  char buf[16384];
  for (;;) {
    ssize_t n = read(rd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // End of file, or a read error other than EINTR, ends the collection with whatever was read.
    if (n <= 0) break;
    r.output.append(buf, static_cast<size_t>(n));
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      r.sys = errno;
      r.failure = "wait: " + errnoText(errno);
      return r;
    }
  }
  // Exit 0 leaves failure empty; exit 2 gives "exit status 2".
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) != 0) r.failure = "exit status " + std::to_string(WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    r.failure = signalText(WTERMSIG(status));
  }
  return r;
}

// Example: failure "exit status 1" and output " no such file\n" give "exit status 1: no such
// file".
std::string toolErrorText(const ToolRun& r) {
  return r.failure + ": " + std::string(trimSpace(r.output));
}

}  // namespace tun
