// Installing and removing the helper as a system LaunchDaemon.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/layout.h"
#include "base/result.h"

namespace tun {

Status install(const Layout& layout, const std::vector<uint32_t>& uids);
Status uninstall(const Layout& layout);

}  // namespace tun
