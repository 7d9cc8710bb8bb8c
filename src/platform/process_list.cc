/*
 * Pure parsers over text already read: ps output becomes PsRow values, and /proc status and stat
 * files yield the real uid and the parent pid. Each splits lines at '\n' itself and cuts them into
 * whitespace-separated fields with fields().
 */
#include "platform/process_list.h"

#include "base/path.h"
#include "base/text.h"

namespace tun {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// Runs of separators and leading or trailing blanks give no empty fields: "  0 12  1 /bin/sh"
// yields "0", "12", "1", "/bin/sh".
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> f;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isSpace(line[i])) ++i;
    size_t j = i;
    while (j < line.size() && !isSpace(line[j])) ++j;
    if (j > i) f.push_back(line.substr(i, j - i));
    i = j;
  }
  return f;
}

}  // namespace

std::vector<PsRow> parsePsOutput(std::string_view out) {
  std::vector<PsRow> rows;
  size_t pos = 0;
  // The '<=' lets a last line without a newline be parsed; after a trailing newline the empty
  // segment has no fields and is skipped.
  while (pos <= out.size()) {
    size_t nl = out.find('\n', pos);
    if (nl == std::string_view::npos) nl = out.size();
    auto f = fields(out.substr(pos, nl - pos));
    pos = nl + 1;
    if (f.size() < 4) continue;
    auto pid = parseInt64(f[1]);
    auto ppid = parseInt64(f[2]);
    if (!pid || !ppid) continue;
    std::string cmd(f[3]);
    for (size_t k = 4; k < f.size(); ++k) {
      cmd.push_back(' ');
      cmd += f[k];
    }
    // root compares the text, so only a field of exactly "0" counts; "0 1 0 /sbin/launchd" gives
    // root, pid 1, ppid 0 and the name baseName makes of the command.
    rows.push_back(PsRow{f[0] == "0", *pid, *ppid, baseName(cmd)});
  }
  return rows;
}

bool parseProcStatusUid(std::string_view status, uint32_t* uid) {
  size_t pos = 0;
  while (pos < status.size()) {
    size_t nl = status.find('\n', pos);
    if (nl == std::string_view::npos) nl = status.size();
    std::string_view line = status.substr(pos, nl - pos);
    pos = nl + 1;
    // The first number after "Uid:" is the real uid; the later ones are ignored.
    if (line.substr(0, 4) != "Uid:") continue;
    auto f = fields(line.substr(4));
    if (f.empty()) return false;
    auto v = parseUint32(f[0]);
    if (!v) return false;
    *uid = *v;
    return true;
  }
  return false;
}

bool parseProcStatPpid(std::string_view stat, int64_t* ppid) {
  // Example: "42 (a) b) S 7 ..." has fields "S", "7" after the last ')', so ppid is 7.
  size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return false;
  auto f = fields(stat.substr(close + 1));
  if (f.size() < 2) return false;
  auto v = parseInt64(f[1]);
  if (!v) return false;
  *ppid = *v;
  return true;
}

}  // namespace tun
