/*
 * Selects the command-line verb and maps its outcome to an exit status. serve runs the service
 * with the ids parsed from the remaining arguments, and install and uninstall act on the default
 * layout. version prints the version, and a failure is reported as one "error:" line on standard
 * error.
 */
#include "cli/cli.h"

#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/layout.h"
#include "base/result.h"
#include "base/text.h"
#include "cli/install.h"
#include "platform/self.h"
#include "service/server.h"

namespace tun::cli {

std::vector<uint32_t> parseUIDs(const std::vector<std::string>& a) {
  std::vector<uint32_t> out;
  size_t i = 0;
  // A trailing "--uid" with no value is ignored, because the loop needs a following argument;
  // "--uid x" consumes both arguments and adds nothing.
  while (i + 1 < a.size()) {
    if (a[i] == "--uid") {
      if (auto v = parseUint32(a[i + 1])) out.push_back(*v);
      i += 2;
    } else {
      i += 1;
    }
  }
  return out;
}

namespace {

void writeStderr(const std::string& s) {
  const char* p = s.data();
  size_t left = s.size();
  while (left > 0) {
    ssize_t n = ::write(2, p, left);
    // The loop stops on an error or a zero-length write, and the rest of the message is dropped.
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

int usage() {
  writeStderr(std::string(kProgramName) + " " + kVersion + "\nusage: " + kProgramName +
              " version | install --uid <uid> | uninstall | serve --uid <uid> [--uid <uid> ...]\n");
  // Exit status 2 marks a usage error, as distinct from 1 for a command that failed.
  return 2;
}

int finish(const Status& st) {
  if (st) return 0;
  writeStderr("error: " + st.error().text + "\n");
  return 1;
}

}  // namespace

int run(int argc, char** argv) {
  // The logger's date/time prefix is fixed in the logger itself; the start-up
  // paths are captured before anything can change the working directory.
  captureStartupPaths();
  if (argc < 2) return usage();
  const std::string verb = argv[1];
  std::vector<std::string> rest(argv + 2, argv + argc);
  if (verb == "serve") {
    Status st = serve(parseUIDs(rest));
    if (st) _exit(0);  // the listener was closed: other tasks may still run
    return finish(st);
  }
  if (verb == "install") return finish(install(Layout::defaults(), parseUIDs(rest)));
  if (verb == "uninstall") return finish(uninstall(Layout::defaults()));
  if (verb == "version") {
    std::string line = std::string(kVersion) + "\n";
    (void)!::write(1, line.data(), line.size());
    return 0;
  }
  return usage();
}

}  // namespace tun::cli
