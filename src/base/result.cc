/*
 * Builds Error values from errno codes: errnoText turns the system's message into a lower-case
 * reason, and pathError and withPrefix compose texts on top of it while keeping the errno in sys.
 */
#include "base/result.h"

#include <cctype>
#include <cstring>

namespace tun {

std::string errnoText(int err) {
  char buf[256];
  // GNU strerror_r returns the message pointer, which may not be buf.
  const char* msg = strerror_r(err, buf, sizeof buf);
  std::string s = msg ? msg : "unknown error";
  // Only the first letter is lowered, and not when the second letter is also upper case, so a
  // message that opens with an acronym stays intact.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

Error sysError(int err) { return Error{errnoText(err), err}; }

Error pathError(const std::string& op, const std::string& path, int err) {
  return Error{op + " " + path + ": " + errnoText(err), err};
}

Error withPrefix(std::string prefix, Error e) {
  prefix += e.text;
  e.text = std::move(prefix);
  return e;
}

}  // namespace tun
