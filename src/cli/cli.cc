#include "cli/cli.h"

#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/layout.h"
#include "base/result.h"
#include "base/text.h"

namespace tun::cli {

std::vector<uint32_t> parseUIDs(const std::vector<std::string>& a) {
  std::vector<uint32_t> out;
  size_t i = 0;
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

int run(int argc, char** argv) {
  (void)argc;
  (void)argv;
  return 2;
}

}  // namespace tun::cli
