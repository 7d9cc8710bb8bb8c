#include <sys/auxv.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "platform/self.h"

namespace tun {
namespace {

std::string gExe;
std::string gCwd;
int gCwdErr = 0;

}  // namespace

void captureStartupPaths() {
  // AT_EXECFN is the path handed to execve, as given: not resolved, like the
  // executable path the kernel records on macOS.
  if (auto p = reinterpret_cast<const char*>(getauxval(AT_EXECFN))) gExe = p;
  char buf[PATH_MAX];
  if (getcwd(buf, sizeof buf)) {
    gCwd = buf;
  } else {
    gCwdErr = errno;
  }
}

Result<std::string> executablePath() {
  if (gExe.empty()) return fail("cannot find executable path");
  if (gExe[0] == '/') return gExe;
  if (gCwdErr != 0) return fail(pathError("getwd", ".", gCwdErr));
  std::string rel = gExe;
  if (rel.size() > 2 && rel.compare(0, 2, "./") == 0) rel.erase(0, 2);
  return gCwd + "/" + rel;
}

}  // namespace tun
