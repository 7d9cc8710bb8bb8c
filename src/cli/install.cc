#include "cli/install.h"

namespace tun {

Status install(const Layout&, const std::vector<uint32_t>&) {
  return fail("install is not available yet in this build");
}

Status uninstall(const Layout&) { return fail("uninstall is not available yet in this build"); }

}  // namespace tun
