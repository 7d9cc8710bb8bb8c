// The helper's own executable path and working directory, as the system
// reports them at process start (captured once, before any thread starts).
#pragma once

#include <string>

#include "base/result.h"

namespace tun {

// Call once at the start of main.
void captureStartupPaths();

// The executable path made absolute against the start-up working directory
// (a leading "./" dropped first); symbolic links are not resolved.
// Errors: "cannot find executable path", or the working directory's error.
Result<std::string> executablePath();

}  // namespace tun
