// Parsing of a macOS kern.procargs2 buffer: a 32-bit argument count, then the
// executable path up to the first NUL (or the end), then arguments and
// environment, which are ignored. Pure; used by the macOS backend.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace tun {

Result<std::string> execPathFromProcArgs(std::string_view buf);

}  // namespace tun
