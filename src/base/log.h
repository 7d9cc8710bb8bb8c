// The process-wide logger. Every line is "YYYY/MM/DD HH:MM:SS " + message + "\n",
// written with one write(2) under a mutex, so lines of concurrent tasks never mix.
// Control characters inside a message are escaped (\n, \r, \t, \xNN), so text
// that came from a client or a user's files can never start a line of its own.
#pragma once

#include <string>
#include <string_view>

namespace tun::log {

// Thread-safe.
void line(std::string_view msg);

// Where lines go (default: standard error). The descriptor is not owned.
// Tests point it at a pipe or file. Thread-safe: after it returns, nothing
// more is written to the previous descriptor.
void setFd(int fd);

// The message part as it will be written: control characters escaped.
std::string escapeControls(std::string_view msg);

}  // namespace tun::log
