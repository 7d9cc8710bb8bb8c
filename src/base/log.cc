/*
 * Writes timestamped log lines to one shared descriptor, standard error until setFd changes it,
 * escaping control bytes so each message stays on a single line. One mutex guards the descriptor
 * and covers each whole write, so lines from different threads do not interleave.
 */
#include "base/log.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

namespace tun::log {
namespace {

std::mutex mu;
int outFd = 2;  // guarded by mu

}  // namespace

void setFd(int fd) {
  // Under the lock: once setFd returns, no line is still being written to the
  // previous descriptor, so the caller may close it.
  std::lock_guard lock(mu);
  outFd = fd;
}

std::string escapeControls(std::string_view msg) {
  std::string out;
  out.reserve(msg.size());
  for (unsigned char c : msg) {
    // Bytes of 0x80 and above pass through unchanged, so UTF-8 text is kept.
    if (c >= 0x20 && c != 0x7f) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        char buf[5];
        // For example, ESC (0x1b) becomes the four characters \x1b, which with the terminator fill
        // buf exactly.
        std::snprintf(buf, sizeof buf, "\\x%02x", c);
        out += buf;
      }
    }
  }
  return out;
}

void line(std::string_view msg) {
  time_t now = time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  char prefix[64];
  std::snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = prefix;
  out += escapeControls(msg);
  out.push_back('\n');
  std::lock_guard lock(mu);
  const char* p = out.data();
  size_t left = out.size();
  int fd = outFd;
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Any error other than EINTR drops the rest of the line silently; short writes loop on.
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace tun::log
