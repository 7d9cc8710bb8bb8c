/*
 * Writes the daemon property list and reads user ids back from an installed one. The reader is a
 * streaming state machine: feed passes each byte to step, which moves through the prefix literal,
 * white space, the opening tag, the digits and the closing tag. step returns false when a byte
 * must be re-read in the state it fell back to. uidsFromPlist streams a file through it, and
 * mergeUIDs joins the result with the command-line ids.
 */
#include "cli/plist.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <unordered_set>

#include "base/unique_fd.h"

namespace tun {
namespace {

constexpr std::string_view kPrefix = "<string>--uid</string>";
constexpr std::string_view kOpen = "<string>";
constexpr std::string_view kClose = "</string>";

// Knuth-Morris-Pratt borders of kPrefix: after a mismatch with k characters
// matched, the text may still hold a match that starts inside them
// ("<string>--uid<string>--uid</string>" restarts at the second '<').
constexpr std::array<size_t, kPrefix.size()> prefixBorders() {
  // pi[i] is the length of the longest proper prefix of kPrefix that ends at position i; the '<'
  // after "--uid" gets 1, since "<" starts kPrefix.
  std::array<size_t, kPrefix.size()> pi{};
  size_t k = 0;
  for (size_t i = 1; i < kPrefix.size(); ++i) {
    while (k > 0 && kPrefix[i] != kPrefix[k]) k = pi[k - 1];
    if (kPrefix[i] == kPrefix[k]) ++k;
    pi[i] = k;
  }
  return pi;
}
constexpr auto kBorders = prefixBorders();

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Each failed state hands over to kPrefix with exactly the characters that can
// still begin a match (the regex would restart one position after the failed
// start); the sub-texts "<string>" and "<" are prefixes of kPrefix, nothing
// else matched after the prefix can start one.
bool PlistUIDScanner::step(char c) {
  switch (state_) {
    case State::kPrefix:
      while (matched_ > 0 && c != kPrefix[matched_]) matched_ = kBorders[matched_ - 1];
      if (c == kPrefix[matched_]) ++matched_;
      if (matched_ == kPrefix.size()) state_ = State::kSpace;
      return true;
    case State::kSpace:
      // Any number of white-space characters, including none, may separate the two tags.
      if (isSpace(c)) return true;
      if (c == '<') {
        state_ = State::kOpen;
        // '<' is the first character of "<string>", so one character already counts as matched.
        matched_ = 1;
      } else {
        // The byte is consumed rather than re-read: only '<' can start kPrefix, and that case is
        // handled above.
        state_ = State::kPrefix;
        matched_ = 0;
      }
      return true;
    case State::kOpen:
      if (c == kOpen[matched_]) {
        if (++matched_ == kOpen.size()) {
          state_ = State::kDigits;
          matched_ = 0;
          value_ = 0;
          overflow_ = false;
        }
        return true;
      }
      state_ = State::kPrefix;  // matched_ characters of "<string>" = of kPrefix
      return false;
    case State::kDigits:
      // Digits are counted in matched_ even after overflow, so a long run still matches as text
      // and is dropped only at the close.
      if (isDigit(c)) {
        ++matched_;
        if (!overflow_) {
          value_ = value_ * 10 + static_cast<uint64_t>(c - '0');
          // Once past UINT32_MAX the value stops growing, so value_ cannot wrap however many
          // digits follow.
          if (value_ > UINT32_MAX) overflow_ = true;
        }
        return true;
      }
      state_ = State::kPrefix;
      // With no digits, only "<string>" was matched, which equals the first 8 characters of
      // kPrefix. The prefix search resumes with 8 matched and c is re-read.
      if (matched_ == 0) {
        matched_ = kOpen.size();
        return false;
      }
      if (c == '<') {
        state_ = State::kClose;
        matched_ = 1;
        return true;
      }
      // Any byte other than '<' after the digits ends the attempt; it cannot be '<' here, so
      // restarting at zero and re-reading c is enough.
      matched_ = 0;
      return false;
    case State::kClose:
      if (c == kClose[matched_]) {
        if (++matched_ == kClose.size()) {
          // An id is recorded only when the full closing tag is seen; an overflowed id is
          // discarded although its text is consumed.
          if (!overflow_) ids_.push_back(static_cast<uint32_t>(value_));
          state_ = State::kPrefix;
          matched_ = 0;
        }
        return true;
      }
      // Only a lone '<' can begin the next match.
      matched_ = matched_ == 1 ? 1 : 0;
      state_ = State::kPrefix;
      return false;
  }
  return true;
}

void PlistUIDScanner::feed(std::string_view chunk) {
  for (char c : chunk) {
    // The loop repeats until step consumes c. Each false return leaves the scanner in kPrefix,
    // where step always returns true, so each byte is examined at most twice.
    while (!step(c)) {
    }
  }
}

std::vector<uint32_t> scanPlistUIDs(std::string_view text) {
  PlistUIDScanner s;
  s.feed(text);
  return s.ids();
}

std::vector<uint32_t> uidsFromPlist(const std::string& path) {
  // O_NONBLOCK: a FIFO planted at the path must not hang the install.
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return {};
  struct stat st;
  // Anything but a regular file, and any fstat failure, counts as holding no ids.
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  PlistUIDScanner scanner;
  std::array<char, 65536> buf;
  for (;;) {
    ssize_t n = read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    // A read error discards the ids gathered so far.
    if (n < 0) return {};
    if (n == 0) break;
    scanner.feed(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  return scanner.ids();
}

std::vector<uint32_t> mergeUIDs(const std::vector<uint32_t>& first, const std::vector<uint32_t>& then) {
  std::vector<uint32_t> out;
  std::unordered_set<uint32_t> seen;
  // first is walked before then, so each id keeps the position of its first occurrence; [5,7] and
  // [7,9,5] give [5,7,9].
  for (const auto* list : {&first, &then}) {
    for (uint32_t id : *list) {
      if (seen.insert(id).second) out.push_back(id);
    }
  }
  return out;
}

std::string buildPlist(const std::vector<uint32_t>& uids, const Layout& layout) {
  std::string s;
  // The reservation is an estimate of fixed text plus about 48 bytes per id; the string grows
  // further if it is short.
  s.reserve(900 + 48 * uids.size());
  s += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  s += "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
  s += "<plist version=\"1.0\">\n";
  s += "<dict>\n";
  s += "\t<key>Label</key>\n";
  s += std::string("\t<string>") + kLabel + "</string>\n";
  s += "\t<key>ProgramArguments</key>\n";
  s += "\t<array>\n";
  s += "\t\t<string>" + layout.helperPath + "</string>\n";
  s += "\t\t<string>serve</string>\n";
  // Each id is written as a "--uid" element followed by a decimal element, the form that
  // plistUIDPattern reads back.
  for (uint32_t uid : uids) {
    s += "\t\t<string>--uid</string>\n";
    s += "\t\t<string>" + std::to_string(uid) + "</string>\n";
  }
  s += "\t</array>\n";
  s += "\t<key>RunAtLoad</key>\n";
  s += "\t<true/>\n";
  s += "\t<key>KeepAlive</key>\n";
  s += "\t<true/>\n";
  s += "\t<key>ProcessType</key>\n";
  s += "\t<string>Interactive</string>\n";
  s += "\t<key>AssociatedBundleIdentifiers</key>\n";
  s += "\t<array>\n";
  s += std::string("\t\t<string>") + kClientBundleId + "</string>\n";
  s += "\t</array>\n";
  s += "\t<key>StandardErrorPath</key>\n";
  s += "\t<string>" + layout.logPath + "</string>\n";
  s += "</dict>\n";
  s += "</plist>\n";
  return s;
}

}  // namespace tun
