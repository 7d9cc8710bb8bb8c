/*
 * Installs and removes the helper as a launchd system job. install checks for root and its own
 * location, merges the requested ids with those of any installed property list, and writes the
 * list. It then reloads the job with launchctl and polls the Unix socket until the helper accepts
 * a connection. uninstall unloads the job, deletes the files and removes the state tree.
 */
#include "cli/install.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/unique_fd.h"
#include "cli/plist.h"
#include "core/sweep.h"
#include "platform/run_tool.h"
#include "platform/self.h"
#include "runtime/files.h"
#include "platform/fd.h"

namespace tun {
namespace {

using std::chrono::milliseconds;

// Bootstrap is tried up to 10 times, 300 ms apart, which adds about 3 s of pauses besides the tool
// runs.
constexpr int kBootstrapAttempts = 10;
constexpr milliseconds kBootstrapPause{300};
// The socket is tried up to 50 times; each try is a connect of at most 200 ms plus a 100 ms pause,
// so the wait is about 15 s at worst.
constexpr int kSocketAttempts = 50;
constexpr int kConnectTimeoutMs = 200;
constexpr milliseconds kSocketPause{100};

// One non-blocking connect, waiting at most timeoutMs for it to complete; the
// connection is closed at once.
bool socketAccepts(const std::string& path, int timeoutMs) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path needs room for the terminating zero, which the zero-initialised addr supplies.
  if (path.size() >= sizeof addr.sun_path) return false;
  memcpy(addr.sun_path, path.data(), path.size());
  UniqueFd fd(unixStreamSocket(true));
  if (!fd) return false;
  // A Unix socket connect may complete at once; only EINPROGRESS leaves the outcome to the poll
  // below.
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return true;
  if (errno != EINPROGRESS) return false;  // refused, missing, or backlog full (EAGAIN)
  pollfd p{fd.get(), POLLOUT, 0};
  int rc;
  // An interrupted poll is restarted with the full time-out again.
  while ((rc = poll(&p, 1, timeoutMs)) < 0 && errno == EINTR) {
  }
  if (rc <= 0) return false;
  int err = 0;
  socklen_t len = sizeof err;
  // Writability alone does not mean success; SO_ERROR holds the outcome of the connect.
  return getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

// Deletes name below dirfd and everything under it, never following a
// symbolic link. Failures are ignored: whatever cannot go stays.
void removeAllAt(int dirfd, const std::string& name) {
  // unlink is tried first, which removes files and links. A symbolic link to a directory is
  // therefore removed itself and never followed.
  if (unlinkat(dirfd, name.c_str(), 0) == 0 || errno == ENOENT) return;
  UniqueFd dir(openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return;
  std::vector<std::string> names;
  // fdopendir takes over the descriptor it is given, and closedir closes it. A duplicate is passed
  // so that dir stays open for the unlinkat calls below.
  int dup = fcntl(dir.get(), F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return;
  DIR* d = fdopendir(dup);
  if (d == nullptr) {
    close(dup);
    return;
  }
  // Names are gathered and the stream closed before recursing, so each level holds the extra
  // descriptor only while it lists.
  while (dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  }
  closedir(d);
  for (auto& n : names) removeAllAt(dir.get(), n);
  dir.reset();
  unlinkat(dirfd, name.c_str(), AT_REMOVEDIR);
}

}  // namespace

Status install(const Layout& layout, const std::vector<uint32_t>& uids) {
  if (geteuid() != 0) return fail("install must run as root");
  auto exe = executablePath();
  if (!exe) return fail(exe.error());
  // The running executable must be exactly layout.helperPath, the path the property list tells
  // launchd to run.
  if (*exe != layout.helperPath) {
    return fail("install must be run from " + layout.helperPath + " (running from " + *exe + ")");
  }
  if (uids.empty()) return fail("missing --uid");

  // Command-line ids come first and installed ones follow, so reinstalling keeps users that an
  // earlier install added.
  std::vector<uint32_t> merged = mergeUIDs(uids, uidsFromPlist(layout.plistPath));
  killStrayRoot(layout, 0);
  // The list is written before launchctl runs, because bootstrap reads it from plistPath.
  if (Status s = writeFileAtomic(layout.plistPath, buildPlist(merged, layout), 0644); !s) return s;

  // The outcomes of enable and bootout do not matter: the job may not be loaded.
  runTool(layout.launchctl, {"enable", kServiceTarget}, ToolOutput::Discard);
  runTool(layout.launchctl, {"bootout", kServiceTarget}, ToolOutput::Discard);

  std::string bootstrapError;
  bool loaded = false;
  // Only the text of the last failed attempt is kept for the error message.
  for (int i = 0; i < kBootstrapAttempts && !loaded; ++i) {
    ToolRun r = runTool(layout.launchctl, {"bootstrap", "system", layout.plistPath});
    if (r.ok()) {
      loaded = true;
    } else {
      bootstrapError = "launchctl bootstrap: " + toolErrorText(r);
      std::this_thread::sleep_for(kBootstrapPause);
    }
  }
  if (!loaded) {
    // After every bootstrap attempt fails, kickstart is tried on the job; if it fails too, the
    // error carries both texts.
    ToolRun k = runTool(layout.launchctl, {"kickstart", "-k", kServiceTarget});
    if (!k.ok()) return fail(bootstrapError + "; kickstart: " + toolErrorText(k));
  }

  // Success means the helper accepts connections, not merely that launchctl accepted the job.
  for (int i = 0; i < kSocketAttempts; ++i) {
    if (socketAccepts(layout.socketPath, kConnectTimeoutMs)) return Status::Ok();
    std::this_thread::sleep_for(kSocketPause);
  }
  return fail("helper did not start listening in time");
}

Status uninstall(const Layout& layout) {
  if (geteuid() != 0) return fail("uninstall must run as root");
  runTool(layout.launchctl, {"bootout", kServiceTarget}, ToolOutput::Discard);
  // Unlink failures, such as a file already gone, are ignored, so uninstall reports success
  // whenever it runs as root.
  for (const std::string* p : {&layout.plistPath, &layout.socketPath, &layout.helperPath}) unlink(p->c_str());
  removeAllAt(AT_FDCWD, layout.stateRoot);
  return Status::Ok();
}

}  // namespace tun
