// Shared by the stand-in tools: when TUN_STANDIN_LOG names a file, one line
// per run is appended to it, the tool's name and each argument, tab-separated,
// so tests can check exactly how the helper ran the tool.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "base/unique_fd.h"

namespace standin {

inline void logInvocation(const char* tool, int argc, char** argv) {
  const char* path = std::getenv("TUN_STANDIN_LOG");
  if (path == nullptr || *path == 0) return;
  std::string line = tool;
  for (int i = 1; i < argc; ++i) {
    line.push_back('\t');
    line += argv[i];
  }
  line.push_back('\n');
  tun::UniqueFd fd(open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (fd) (void)!write(fd.get(), line.data(), line.size());
}

}  // namespace standin
