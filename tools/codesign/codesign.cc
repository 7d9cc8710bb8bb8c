// codesign: a stand-in for the macOS code-signing tool, for tests and the demo
// on Linux. It signs with a plain SHA-256 seal (no certificates, no secrets):
// it detects any change, it proves nothing about who signed.
//
//   codesign -s TEAMID [-i IDENTIFIER] [--adhoc-anchor] [-f] PATH   sign
//   codesign -dv [--verbose=N] PATH                                  display (stderr)
//   codesign --verify [--strict] [-R=REQUIREMENT] PATH               verify
//
// A file is signed in place by appending a trailer, so a copy keeps it and an
// ELF program still runs:
//   "\n#tun-standin-signature v1\n" "team=T\n" "identifier=I\n" "anchor=A\n"
//   "sha256=H\n" "#tun-standin-signature end\n"
// where H is the SHA-256 of every byte before the "sha256=" line (the content
// and the trailer's own fields), and A is "apple" or, with --adhoc-anchor,
// "adhoc". An app bundle directory (X.app) is sealed by
// X.app/Contents/_CodeSignature/standin-seal: the same fields, then one line
// "file <sha256> <relative path>" per regular file under Contents (except
// _CodeSignature), sorted by path, then "sha256=H" over all preceding bytes
// and the end line. Verification recomputes everything; a sealed file that is
// missing, changed or no longer a regular file fails; --strict also refuses
// unsealed files, symbolic links and other non-regular entries under Contents.
//
// Requirements: clauses joined by "and": `anchor apple generic` (and
// `anchor apple`) hold for a normal signature, not for --adhoc-anchor;
// `certificate leaf[subject.OU] = "X"` holds when the team is X;
// `identifier "X"` when the identifier is X. Values may be quoted or bare.
//
// Exit statuses: 0 success; 1 not signed, invalid signature, sealed resource
// missing or invalid, unparsable requirement, or any failure to sign or read;
// 2 bad usage; 3 signature valid but the requirement is not satisfied.
// Messages go to standard error. When TUN_STANDIN_LOG names a file, one line
// per run is appended to it: "codesign" and each argument, tab-separated.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../standin_log.h"
#include "base/result.h"
#include "base/sha256.h"
#include "base/unique_fd.h"

using tun::UniqueFd;

namespace {

// kStart begins with a line feed, so the trailer always starts on its own line and contentEnd
// points at that line feed. signFile cuts the old trailer off there when re-signing.
constexpr std::string_view kStart = "\n#tun-standin-signature v1\n";
constexpr std::string_view kEnd = "#tun-standin-signature end\n";
constexpr std::string_view kSealStart = "#tun-standin-seal v1\n";
constexpr std::string_view kSealEnd = "#tun-standin-seal end\n";
// The longest allowed field value. validField enforces it when signing, and it also sizes the tail
// that readTrailer reads.
constexpr size_t kMaxField = 1024;
// Four field lengths leave room for team, identifier, anchor and the sha256 line, so a trailer
// written by signFile fits in the tail readTrailer reads.
constexpr size_t kMaxTrailer = 4 * kMaxField;
// A 64 MiB cap on the seal file, so readSmallFile never buffers an unbounded file.
constexpr size_t kMaxSeal = 64 << 20;

constexpr int kExitUsage = 2;

// Writes one line to standard error. The (void)! discards the result without triggering the
// unused-result warning.
void say(const std::string& s) {
  std::string l = s + "\n";
  (void)!write(2, l.data(), l.size());
}

// Fields collected from a signature for display and requirement checks. bundle and files are set
// only for bundles.
struct SigInfo {
  std::string team, identifier, anchor;
  bool bundle = false;
  std::string executable;  // bundle: first file under MacOS/
  size_t files = 0;
};

// Outcome of reading a signature: 0 fine, else the exit status and message.
struct Problem {
  int status = 0;
  std::string message;
};

// A field must be non-empty, at most kMaxField bytes, and free of line feeds and NULs. A line feed
// would end the field early in the line-based trailer and seal formats.
bool validField(std::string_view v) {
  return !v.empty() && v.size() <= kMaxField && v.find('\n') == std::string_view::npos &&
         v.find('\0') == std::string_view::npos;
}

// Writes the three field lines in the order takeField reads them back. Signing and verifying share
// this function, so the hashed text matches byte for byte.
std::string fieldsText(const std::string& team, const std::string& id, const std::string& anchor) {
  return "team=" + team + "\nidentifier=" + id + "\nanchor=" + anchor + "\n";
}

// Reads exactly len bytes at off with pread, retrying on EINTR and short reads. A zero return
// means the file ended early and fails just like an error.
bool readAllAt(int fd, char* buf, size_t len, off_t off) {
  while (len > 0) {
    ssize_t n = pread(fd, buf, len, off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf += n;
    len -= static_cast<size_t>(n);
    off += n;
  }
  return true;
}

// Hashes bytes [0, len) of fd.
bool hashPrefix(int fd, off_t len, tun::Sha256& h) {
  // One 1 MiB buffer is reused for every chunk, and the last chunk is shortened to whatever
  // remains.
  std::vector<char> buf(1 << 20);
  off_t off = 0;
  while (off < len) {
    size_t want = static_cast<size_t>(std::min<off_t>(len - off, static_cast<off_t>(buf.size())));
    if (!readAllAt(fd, buf.data(), want, off)) return false;
    h.update(buf.data(), want);
    off += static_cast<off_t>(want);
  }
  return true;
}

// Takes "key=value\n" off the front of s.
std::optional<std::string> takeField(std::string_view& s, std::string_view key) {
  // The key must match, be followed by '=', and its line must end in a line feed; otherwise s is
  // left untouched. Example: with s = "team=T\nidentifier=I\n" and key team, v is "T" and s
  // becomes "identifier=I\n".
  if (s.substr(0, key.size()) != key || s.size() <= key.size() || s[key.size()] != '=') return std::nullopt;
  size_t nl = s.find('\n');
  if (nl == std::string_view::npos) return std::nullopt;
  std::string v(s.substr(key.size() + 1, nl - key.size() - 1));
  s.remove_prefix(nl + 1);
  return v;
}

// The trailer of a signed file. contentEnd: where the content stops (the
// trailer's leading line feed); hashedEnd: where the "sha256=" line starts.
struct Trailer {
  std::string team, identifier, anchor, sum;
  off_t contentEnd = 0, hashedEnd = 0;
};

// nullopt: no trailer at all. A trailer whose shape is wrong sets *broken.
std::optional<Trailer> readTrailer(int fd, off_t size, bool* broken) {
  *broken = false;
  // Reads at most kMaxTrailer plus both markers from the end of the file; a shorter file is read
  // whole.
  size_t tailLen = static_cast<size_t>(std::min<off_t>(size, kMaxTrailer + kStart.size() + kEnd.size()));
  std::string tail(tailLen, '\0');
  if (!readAllAt(fd, tail.data(), tailLen, size - static_cast<off_t>(tailLen))) return std::nullopt;
  // A file that does not end in kEnd has no trailer at all, which is reported as not signed rather
  // than as broken.
  if (tail.size() < kEnd.size() || tail.compare(tail.size() - kEnd.size(), kEnd.size(), kEnd) != 0) {
    return std::nullopt;
  }
  // rfind takes the last start marker in the tail, which is the trailer's own even when content
  // bytes before it repeat the marker text.
  size_t at = tail.rfind(kStart);
  if (at == std::string::npos) {
    *broken = true;
    return std::nullopt;
  }
  std::string_view s(tail);
  // s is narrowed to the field lines between the two markers.
  s = s.substr(at + kStart.size(), s.size() - at - kStart.size() - kEnd.size());
  Trailer t;
  // The tail ends exactly at size, so base maps offsets in tail back to offsets in the file.
  off_t base = size - static_cast<off_t>(tailLen);
  t.contentEnd = base + static_cast<off_t>(at);
  auto team = takeField(s, "team");
  // Each field is only tried if the previous one parsed, so the fields must appear in this fixed
  // order. A missing field leaves all later ones nullopt.
  auto id = team ? takeField(s, "identifier") : std::nullopt;
  auto anchor = id ? takeField(s, "anchor") : std::nullopt;
  // Measured before the sha256 line is taken, so it counts the field lines consumed so far.
  // Example: team=T, identifier=I, anchor=apple give 7 + 13 + 13 = 33 bytes.
  size_t hashedLen = tail.size() - kEnd.size() - at - kStart.size() - s.size();
  auto sum = anchor ? takeField(s, "sha256") : std::nullopt;
  // A missing field, or anything other than the end marker after the sha256 line, marks the
  // trailer broken.
  if (!sum || !s.empty()) {
    *broken = true;
    return std::nullopt;
  }
  t.team = *team;
  t.identifier = *id;
  t.anchor = *anchor;
  t.sum = *sum;
  // hashedEnd covers the content, the start marker and the field lines, which is exactly what
  // signFile hashed before writing the sha256 line.
  t.hashedEnd = t.contentEnd + static_cast<off_t>(kStart.size() + hashedLen);
  return t;
}

Problem notSigned(const std::string& path) { return {1, path + ": code object is not signed at all"}; }

Problem readFileSignature(const std::string& path, bool check, SigInfo* info) {
  // O_NONBLOCK keeps open from hanging on a FIFO, and the fstat check below rejects anything that
  // is not a regular file.
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return {1, path + ": " + strerror(errno)};
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return notSigned(path);
  bool broken = false;
  auto t = readTrailer(fd.get(), st.st_size, &broken);
  // A broken trailer is reported as modified even in display mode, because this check comes before
  // the one on check.
  if (broken) return {1, path + ": invalid signature (code or signature have been modified)"};
  if (!t) return notSigned(path);
  info->team = t->team;
  info->identifier = t->identifier;
  info->anchor = t->anchor;
  info->executable = path;
  // Display mode stops here with the fields read but the hash not verified.
  if (!check) return {};
  tun::Sha256 h;
  // When pread merely ran short, errno may be 0, and EIO is reported instead.
  if (!hashPrefix(fd.get(), t->hashedEnd, h)) return {1, path + ": " + strerror(errno ? errno : EIO)};
  // The recomputed digest is compared as hex text, so the stored sum must be in exactly the form
  // hexDigest produces.
  if (tun::hexDigest(h.finish()) != t->sum) {
    return {1, path + ": invalid signature (code or signature have been modified)"};
  }
  return {};
}

// ---- bundles ----

struct Entry {
  // The path relative to Contents, with components joined by '/'.
  std::string rel;
  enum Kind { kFile, kLink, kOther } kind = kFile;
  std::string sum;  // files only
};

// Hashes one file opened relative to dirfd. O_NOFOLLOW and the S_ISREG check make a link or a
// non-regular file fail here instead of being followed.
bool hashFileAt(int dirfd, const std::string& name, std::string* sum) {
  UniqueFd fd(openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return false;
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  tun::Sha256 h;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    h.update(buf, static_cast<size_t>(n));
  }
  *sum = tun::hexDigest(h.finish());
  return true;
}

// Lists everything below dirfd (not following links), hashing regular files.
bool walk(int dirfd, const std::string& prefix, bool top, std::vector<Entry>* out, std::string* err) {
  // closedir also closes the descriptor given to fdopendir, so walk reads a duplicate and keeps
  // dirfd open for the fstatat and openat calls below.
  int dup = fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) {
    *err = strerror(errno);
    return false;
  }
  DIR* d = fdopendir(dup);
  if (d == nullptr) {
    close(dup);
    *err = strerror(errno);
    return false;
  }
  // Names are collected and the stream is closed before recursing, so no directory stream stays
  // open while subdirectories are walked.
  std::vector<std::pair<std::string, unsigned char>> names;
  while (struct dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    // _CodeSignature is skipped only at the top of Contents, where the seal lives. A directory
    // with that name deeper down is walked normally.
    if (top && n == "_CodeSignature") continue;
    names.emplace_back(n, e->d_type);
  }
  closedir(d);
  for (auto& [name, type] : names) {
    std::string rel = prefix.empty() ? name : prefix + "/" + name;
    struct stat st;
    // AT_SYMLINK_NOFOLLOW classifies a link as a link rather than as its target.
    if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      *err = rel + ": " + strerror(errno);
      return false;
    }
    // Subdirectories are walked with rel as the new prefix, so entries come out as paths such as
    // MacOS/name.
    if (S_ISDIR(st.st_mode)) {
      UniqueFd sub(openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub) {
        *err = rel + ": " + strerror(errno);
        return false;
      }
      if (!walk(sub.get(), rel, false, out, err)) return false;
    } else if (S_ISREG(st.st_mode)) {
      Entry e{rel, Entry::kFile, ""};
      if (!hashFileAt(dirfd, name, &e.sum)) {
        *err = rel + ": cannot read";
        return false;
      }
      out->push_back(std::move(e));
    } else {
      // Links and other non-regular entries are listed without a hash. Signing leaves them out of
      // the seal, and only strict verification reports them.
      out->push_back({rel, S_ISLNK(st.st_mode) ? Entry::kLink : Entry::kOther, ""});
    }
  }
  return true;
}

std::string sealPath(const std::string& bundle) { return bundle + "/Contents/_CodeSignature/standin-seal"; }

// Reads a whole regular file, refusing links and anything over kMaxSeal. The size is checked both
// from fstat and while reading, in case the file grows in between.
bool readSmallFile(const std::string& path, std::string* out) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return false;
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kMaxSeal)) return false;
  out->clear();
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out->append(buf, static_cast<size_t>(n));
    if (out->size() > kMaxSeal) return false;
  }
}

// Parses the seal in the order signBundle writes it: start marker, three fields, file lines, then
// the sha256 line and the end marker with nothing after them.
Problem readBundleSignature(const std::string& path, bool check, bool strict, SigInfo* info) {
  info->bundle = true;
  std::string seal;
  if (!readSmallFile(sealPath(path), &seal)) return notSigned(path);
  std::string_view s(seal);
  const Problem invalid{1, path + ": invalid signature (code or signature have been modified)"};
  if (s.substr(0, kSealStart.size()) != kSealStart) return invalid;
  s.remove_prefix(kSealStart.size());
  auto team = takeField(s, "team");
  auto id = team ? takeField(s, "identifier") : std::nullopt;
  auto anchor = id ? takeField(s, "anchor") : std::nullopt;
  if (!anchor) return invalid;
  std::vector<Entry> sealed;
  while (s.substr(0, 5) == "file ") {
    size_t nl = s.find('\n');
    // A file line is "file ", 64 hash characters, a space, and a path of at least one byte. A line
    // feed before offset 71, or no space after the hash, is malformed.
    if (nl == std::string_view::npos || nl < 5 + 64 + 2 || s[5 + 64] != ' ') return invalid;
    // The hash is taken from offsets 5 to 68, and the path from offset 70 (5 + 64 + 1) up to the
    // line feed.
    sealed.push_back({std::string(s.substr(5 + 65, nl - 5 - 65)), Entry::kFile, std::string(s.substr(5, 64))});
    s.remove_prefix(nl + 1);
  }
  // The hashed part is everything before the sha256 line, start marker included, which matches
  // what signBundle hashed.
  size_t hashedLen = seal.size() - s.size();
  auto sum = takeField(s, "sha256");
  // The sha256 line must be followed by exactly the end marker, so any trailing bytes invalidate
  // the seal.
  if (!sum || s != kSealEnd) return invalid;
  info->team = *team;
  info->identifier = *id;
  info->anchor = *anchor;
  info->files = sealed.size();
  info->executable = path;
  // Entries keep the order the seal lists them in, which signBundle writes sorted. The executable
  // is therefore the first listed path under MacOS/; if there is none, the bundle path remains.
  for (auto& e : sealed) {
    if (e.rel.rfind("MacOS/", 0) == 0) {
      info->executable = path + "/Contents/" + e.rel;
      break;
    }
  }
  if (!check) return {};
  // The seal's own checksum is verified before any file is hashed, so an edited seal fails as
  // invalid without walking Contents.
  if (tun::hexDigest(tun::sha256(std::string_view(seal).substr(0, hashedLen))) != *sum) return invalid;

  UniqueFd contents(open((path + "/Contents").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  std::vector<Entry> found;
  std::string err;
  // A walk error, such as an unreadable file, fails with that single reason instead of the
  // per-file list.
  if (!contents || !walk(contents.get(), "", true, &found, &err)) {
    return {1, path + ": a sealed resource is missing or invalid\n" + err};
  }
  // found is sorted so that lower_bound can look up each sealed path in logarithmic time.
  std::sort(found.begin(), found.end(), [](const Entry& a, const Entry& b) { return a.rel < b.rel; });
  std::vector<std::string> details;
  for (auto& e : sealed) {
    auto it = std::lower_bound(found.begin(), found.end(), e.rel,
                               [](const Entry& a, const std::string& r) { return a.rel < r; });
    std::string full = path + "/Contents/" + e.rel;
    if (it == found.end() || it->rel != e.rel) {
      details.push_back("file missing: " + full);
    } else if (it->kind != Entry::kFile || it->sum != e.sum) {
      details.push_back("file modified: " + full);
    }
  }
  // Strict mode also reports every walked link, every non-regular entry, and every regular file
  // the seal does not list. isSealed is a linear search for each entry.
  if (strict) {
    for (auto& f : found) {
      std::string full = path + "/Contents/" + f.rel;
      bool isSealed = std::any_of(sealed.begin(), sealed.end(), [&](const Entry& e) { return e.rel == f.rel; });
      if (f.kind == Entry::kLink) {
        details.push_back("symbolic link not allowed (strict): " + full);
      } else if (f.kind == Entry::kOther) {
        details.push_back("unsupported file type (strict): " + full);
      } else if (!isSealed) {
        details.push_back("file added: " + full);
      }
    }
  }
  // All differences are gathered first, so the message lists each one on its own line.
  if (!details.empty()) {
    std::string msg = path + ": a sealed resource is missing or invalid";
    for (auto& d : details) msg += "\n" + d;
    return {1, msg};
  }
  return {};
}

// stat follows links, so a link to a directory counts as a directory here.
bool isDir(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Dispatches on the path's type after following links. A directory is handled as a bundle only if
// it has a Contents directory; anything else takes the single-file path.
Problem readSignature(const std::string& path, bool check, bool strict, SigInfo* info) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return {1, path + ": " + strerror(errno)};
  if (S_ISDIR(st.st_mode)) {
    if (!isDir(path + "/Contents")) return {1, path + ": bundle format unrecognized, invalid, or unsuitable"};
    return readBundleSignature(path, check, strict, info);
  }
  return readFileSignature(path, check, info);
}

// ---- requirements ----

struct Req {
  // One parsed requirement. Parts that were not given impose nothing.
  bool anchorApple = false;
  std::optional<std::string> team, identifier;
};

void skipSpace(std::string_view& s) {
  while (!s.empty() && (s[0] == ' ' || s[0] == '\t' || s[0] == '\n' || s[0] == '\r')) s.remove_prefix(1);
}

// Consumes w after optional white space, and returns false with s unchanged when w does not match.
bool takeWord(std::string_view& s, std::string_view w) {
  skipSpace(s);
  if (s.substr(0, w.size()) != w) return false;
  std::string_view rest = s.substr(w.size());
  // A word must end at a boundary, so "anchorx" is not "anchor".
  if (!rest.empty() && (isalnum(static_cast<unsigned char>(rest[0])) || rest[0] == '_') &&
      (isalnum(static_cast<unsigned char>(w.back())) || w.back() == ']')) {
    // Words ending in other punctuation need no boundary, so '=' can be followed directly by its
    // value, as in =X.
    return false;
  }
  s = rest;
  return true;
}

// A quoted value ends at the next unescaped quote, and a backslash keeps the following character
// literally. A bare value is a run of letters, digits, '.', '-' and '_'. Example: from "A\"B" and,
// v is A"B and s becomes " and".
std::optional<std::string> takeValue(std::string_view& s) {
  skipSpace(s);
  std::string v;
  if (!s.empty() && s[0] == '"') {
    size_t i = 1;
    for (; i < s.size() && s[i] != '"'; ++i) {
      if (s[i] == '\\' && i + 1 < s.size()) ++i;
      v.push_back(s[i]);
    }
    // Without a closing quote the value is rejected.
    if (i >= s.size()) return std::nullopt;
    s.remove_prefix(i + 1);
    return v;
  }
  size_t i = 0;
  while (i < s.size() && (isalnum(static_cast<unsigned char>(s[i])) || s[i] == '.' || s[i] == '-' || s[i] == '_')) ++i;
  // An empty bare value, for example at the end of the text or before a symbol, is a parse error.
  if (i == 0) return std::nullopt;
  v = std::string(s.substr(0, i));
  s.remove_prefix(i);
  return v;
}

// Reads clauses separated by "and" until the text is used up. An empty text, an unknown word, a
// missing part or trailing text rejects the whole requirement.
std::optional<Req> parseRequirement(std::string_view s) {
  Req r;
  for (;;) {
    if (takeWord(s, "anchor")) {
      if (!takeWord(s, "apple")) return std::nullopt;
      (void)takeWord(s, "generic");
      r.anchorApple = true;
    } else if (takeWord(s, "certificate")) {
      if (!takeWord(s, "leaf[subject.OU]") || !takeWord(s, "=")) return std::nullopt;
      auto v = takeValue(s);
      // A second certificate clause is rejected instead of replacing the first; repeated anchor
      // clauses are accepted.
      if (!v || r.team) return std::nullopt;
      r.team = *v;
    } else if (takeWord(s, "identifier")) {
      (void)takeWord(s, "=");
      auto v = takeValue(s);
      if (!v || r.identifier) return std::nullopt;
      r.identifier = *v;
    } else {
      return std::nullopt;
    }
    skipSpace(s);
    if (s.empty()) return r;
    if (!takeWord(s, "and")) return std::nullopt;
  }
}

// Every clause that was given must hold. An adhoc anchor only fails when the requirement includes
// the anchor clause.
bool satisfies(const Req& r, const SigInfo& info) {
  if (r.anchorApple && info.anchor != "apple") return false;
  if (r.team && *r.team != info.team) return false;
  if (r.identifier && *r.identifier != info.identifier) return false;
  return true;
}

// ---- signing ----

int fail1(const std::string& msg) {
  say(msg);
  return 1;
}

// Writes content + trailer through a temporary sibling renamed over path, so a
// running program can be signed and a reader never sees half a file.
int signFile(const std::string& path, const std::string& team, const std::string& id, const std::string& anchor) {
  // realpath resolves links, so the temporary file and the rename act beside the real file and a
  // symbolic link at path stays in place.
  char real[PATH_MAX];
  if (realpath(path.c_str(), real) == nullptr) return fail1(path + ": " + strerror(errno));
  std::string target = real;
  UniqueFd in(open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!in) return fail1(path + ": " + strerror(errno));
  struct stat st;
  if (fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return fail1(path + ": not a regular file");
  bool broken = false;
  // A valid old trailer is cut off at contentEnd, so re-signing replaces it. A broken trailer is
  // not recognised and is kept as part of the content that gets hashed.
  auto old = readTrailer(in.get(), st.st_size, &broken);
  off_t contentLen = old ? old->contentEnd : st.st_size;

  // The temporary name sits in the target's directory, so the final rename stays within one file
  // system.
  std::string tmp = target + ".standin-sign.tmp";
  // O_NOFOLLOW refuses to write through a link at the temporary name. Mode 0600 applies until
  // fchmod copies the original mode.
  UniqueFd out(open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!out) return fail1(tmp + ": " + strerror(errno));
  // Removes the partial temporary file and reports errno, or EIO when the failing call left errno
  // at 0.
  auto bail = [&](const std::string& what) {
    unlink(tmp.c_str());
    return fail1(what + ": " + strerror(errno ? errno : EIO));
  };
  tun::Sha256 h;
  std::vector<char> buf(1 << 20);
  // Content is copied and hashed in the same pass, so the digest covers exactly the bytes written.
  for (off_t off = 0; off < contentLen;) {
    size_t want = static_cast<size_t>(std::min<off_t>(contentLen - off, static_cast<off_t>(buf.size())));
    if (!readAllAt(in.get(), buf.data(), want, off)) return bail(path);
    h.update(buf.data(), want);
    for (size_t done = 0; done < want;) {
      ssize_t n = write(out.get(), buf.data() + done, want - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return bail(tmp);
      done += static_cast<size_t>(n);
    }
    off += static_cast<off_t>(want);
  }
  // The start marker and field lines are hashed after the content and before the sha256 line,
  // which matches hashedEnd in readTrailer.
  std::string hashed = std::string(kStart) + fieldsText(team, id, anchor);
  h.update(hashed.data(), hashed.size());
  std::string trailer = hashed + "sha256=" + tun::hexDigest(h.finish()) + "\n" + std::string(kEnd);
  if (write(out.get(), trailer.data(), trailer.size()) != static_cast<ssize_t>(trailer.size())) return bail(tmp);
  // Ownership is copied from the original. A failure is ignored unless running as root, since in
  // general only root may change a file's owner.
  if (fchown(out.get(), st.st_uid, st.st_gid) != 0 && geteuid() == 0) return bail(tmp);
  // All permission bits, including the setuid and sticky bits, are restored, and fsync makes the
  // data durable before rename exposes it.
  if (fchmod(out.get(), st.st_mode & 07777) != 0 || fsync(out.get()) != 0) return bail(tmp);
  out.reset();
  // If rename fails, the temporary file is removed and the original is left as it was.
  if (rename(tmp.c_str(), target.c_str()) != 0) return bail(tmp);
  return 0;
}

// Walks Contents, sorts the entries by path, and writes one file line per regular file, then
// hashes all the text so far. Links and other types are left out of the seal.
int signBundle(const std::string& path, const std::string& team, const std::string& id, const std::string& anchor) {
  UniqueFd contents(open((path + "/Contents").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!contents) return fail1(path + ": bundle format unrecognized, invalid, or unsuitable");
  std::vector<Entry> found;
  std::string err;
  if (!walk(contents.get(), "", true, &found, &err)) return fail1(path + ": " + err);
  std::sort(found.begin(), found.end(), [](const Entry& a, const Entry& b) { return a.rel < b.rel; });
  std::string seal = std::string(kSealStart) + fieldsText(team, id, anchor);
  for (auto& e : found) {
    if (e.kind != Entry::kFile) continue;
    // A line feed in a path would split its file line when the seal is parsed, so such a bundle
    // cannot be signed.
    if (e.rel.find('\n') != std::string::npos) return fail1(path + ": file name with a line break cannot be sealed");
    seal += "file " + e.sum + " " + e.rel + "\n";
  }
  // The digest covers the start marker, the fields and every file line, which is the span
  // readBundleSignature rehashes through hashedLen.
  seal += "sha256=" + tun::hexDigest(tun::sha256(seal)) + "\n" + std::string(kSealEnd);
  std::string dir = path + "/Contents/_CodeSignature";
  // An existing _CodeSignature directory is reused. walk skips it, so the seal never seals itself.
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return fail1(dir + ": " + strerror(errno));
  std::string tmp = sealPath(path) + ".tmp";
  // A .tmp sibling inside _CodeSignature is renamed over the seal only after a full write and
  // fsync.
  UniqueFd out(open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!out || write(out.get(), seal.data(), seal.size()) != static_cast<ssize_t>(seal.size()) ||
      fsync(out.get()) != 0) {
    // errno is saved before unlink can change it.
    int e = errno;
    unlink(tmp.c_str());
    return fail1(tmp + ": " + strerror(e ? e : EIO));
  }
  out.reset();
  if (rename(tmp.c_str(), sealPath(path).c_str()) != 0) return fail1(sealPath(path) + ": " + strerror(errno));
  return 0;
}

// The last path component, used as the default identifier. Example: "/A/B.app" gives "B.app".
std::string baseName(const std::string& p) {
  size_t s = p.find_last_of('/');
  return s == std::string::npos ? p : p.substr(s + 1);
}

int usage(const std::string& why) {
  say("codesign: " + why);
  say("usage: codesign -s TEAMID [-i IDENTIFIER] [--adhoc-anchor] [-f] PATH\n"
      "       codesign -dv [--verbose=N] PATH\n"
      "       codesign --verify [--strict] [-R=REQUIREMENT] PATH");
  return kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  // Logging happens before argument parsing, so runs that end in a usage error are recorded as
  // well.
  standin::logInvocation("codesign", argc, argv);
  std::optional<std::string> sign, identifier, requirement;
  bool adhoc = false, display = false, verify = false, strict = false;
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the following argument as this option's value and advances i; returns nullopt when the
    // option is the last argument.
    auto next = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    if (a == "-s" || a == "--sign") {
      if (!(sign = next())) return usage("missing value for " + a);
    } else if (a == "-i" || a == "--identifier") {
      if (!(identifier = next())) return usage("missing value for " + a);
    } else if (a == "--adhoc-anchor") {
      adhoc = true;
    } else if (a == "-f" || a == "--force") {
    } else if (a == "-d" || a == "--display" || a == "-dv" || a == "-dvv") {
      // Only these spellings select display. Other combinations starting with -d fall through to
      // the unknown-option error.
      display = true;
    } else if (a == "--verbose" || a.rfind("--verbose=", 0) == 0) {
    } else if (a == "-v" || a == "--verify") {
      verify = true;
    } else if (a == "--strict" || a.rfind("--strict=", 0) == 0) {
      strict = true;
    } else if (a.rfind("-R=", 0) == 0) {
      // Keeps everything after the three-character prefix. An empty value is later rejected by the
      // parser.
      requirement = a.substr(3);
    } else if (a == "-R") {
      auto v = next();
      // The separate form must still start with '=', as in the two arguments -R and "=anchor
      // apple".
      if (!v || v->empty() || (*v)[0] != '=') return usage("-R takes an inline requirement: -R=REQUIREMENT");
      requirement = v->substr(1);
    } else if (!a.empty() && a[0] == '-') {
      return usage("unknown option " + a);
    } else {
      paths.push_back(a);
    }
  }
  // Exactly one path is accepted in every mode.
  if (paths.size() != 1) return usage("exactly one path is needed");
  // Trailing slashes are trimmed next, so X.app/ and X.app name the same bundle and give the same
  // default identifier. A lone "/" is kept.
  std::string path = paths[0];
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // The three mode flags are counted, and exactly one is required; zero or two modes is a usage
  // error.
  if (static_cast<int>(sign.has_value()) + display + verify != 1) return usage("choose one of -s, -d, --verify");

  if (sign) {
    std::string id = identifier.value_or(baseName(path));
    if (!validField(*sign) || !validField(id)) return usage("team and identifier must be one line of text");
    std::string anchor = adhoc ? "adhoc" : "apple";
    // isDir follows links, so a link to a bundle is signed as a bundle, while a link to a file is
    // resolved by realpath inside signFile.
    return isDir(path) ? signBundle(path, *sign, id, anchor) : signFile(path, *sign, id, anchor);
  }

  SigInfo info;
  if (display) {
    // Display reads the fields without checking hashes, so it shows what a signature claims even
    // when it no longer verifies, unless the trailer shape is broken.
    Problem p = readSignature(path, false, false, &info);
    if (p.status != 0) return fail1(p.message);
    std::string out = "Executable=" + info.executable + "\nIdentifier=" + info.identifier + "\n";
    out += info.bundle ? "Format=app bundle with stand-in seal\n" : "Format=stand-in signed file\n";
    out += info.anchor == "apple" ? "Authority=Stand-in Apple-anchored authority\n"
                                  : "Authority=(stand-in, not Apple-anchored)\n";
    out += "TeamIdentifier=" + info.team + "\n";
    if (info.bundle) out += "Sealed Resources files=" + std::to_string(info.files) + "\n";
    (void)!write(2, out.data(), out.size());
    return 0;
  }

  std::optional<Req> req;
  if (requirement) {
    // The requirement is parsed before the signature is read, so a bad requirement fails with
    // status 1 even for an unsigned path.
    req = parseRequirement(*requirement);
    if (!req) return fail1("codesign: cannot parse requirement: " + *requirement);
  }
  // With check true every hash is recomputed. strict only has an effect for bundles.
  Problem p = readSignature(path, true, strict, &info);
  if (p.status != 0) return fail1(p.message);
  // A valid signature that fails the requirement gets exit status 3, which is distinct from the
  // status 1 for an invalid signature.
  if (req && !satisfies(*req, info)) {
    say(path + ": valid on disk");
    say(path + ": does not satisfy its designated Requirement");
    return 3;
  }
  return 0;
}
