// The black-box tests wipe the helper's fixed places (/private, /Library,
// /run, /var/log, ...) and let the daemon kill root processes by name: they
// may only ever run inside the throwaway namespace of scripts/ns-exec.sh.
// This check runs before any test and ends the binary otherwise.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

struct NamespaceGuard {
  NamespaceGuard() {
    if (std::getenv("TUN_IN_NAMESPACE") == nullptr || getppid() != 1) {
      std::fprintf(stderr, "blackbox_tests: run only through scripts/ns-exec.sh BUILD_DIR blackbox_tests\n");
      _exit(1);
    }
  }
} guard;

}  // namespace
