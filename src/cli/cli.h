// The command-line entry: logger set-up, verb selection, exit statuses.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tun::cli {

// Turns the arguments after the verb into user ids: "--uid" followed by a
// decimal value that fits in 32 bits; invalid values are consumed and dropped.
std::vector<uint32_t> parseUIDs(const std::vector<std::string>& args);

// Runs the program; returns the process exit status (0, 1 or 2).
int run(int argc, char** argv);

}  // namespace tun::cli
