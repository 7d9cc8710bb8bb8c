/*
 * Checks JSON text in one non-recursive pass, then reads values out of checked text by scanning
 * token boundaries. Validator::run keeps an explicit stack of open containers and alternates
 * between parsing one value and closing containers until the next value starts; every fault
 * returns at once with a description. After validation, topLevel, valueAt and MemberCursor slice
 * values as raw text views and skip strings with stringEnd, with no bounds or syntax checks of
 * their own, so they must only see accepted text. appendUnquoted and appendQuoted convert between
 * string tokens and UTF-8 text.
 */
#include "service/json.h"

#include <cstring>

#include <cstdio>

#include "base/text.h"

namespace tun::json {
namespace {

bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The offending byte as it appears in fault descriptions: 'x', '\n', '\x01'.
std::string describe(unsigned char c) {
  switch (c) {
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    case '\'': return "'\\''";
    case '\\': return "'\\\\'";
    default: break;
  }
  // Other bytes print as two lowercase hex digits: 0x01 gives '\x01' and 0xc3 gives '\xc3'.
  if (c >= 0x20 && c < 0x7f) return std::string("'") + static_cast<char>(c) + "'";
  char buf[8];
  std::snprintf(buf, sizeof buf, "'\\x%02x'", c);
  return buf;
}

Unexpected invalid(unsigned char c, const char* where) {
  return fail("invalid character " + describe(c) + " " + where);
}

class Validator {
 public:
  explicit Validator(std::string_view s) : s_(s) {}

  // The stack string holds one character per open container, so nesting costs heap memory rather
  // than call depth; its size is compared with kMaxDepth before each push, allowing at most
  // kMaxDepth open containers.
  Status run() {
    std::string stack;  // '{' or '[' per open container
    skipSpace();
    for (;;) {
      // A value starts at i_.
      if (eof()) return endOfInput();
      unsigned char c = at();
      switch (c) {
        case '{':
        case '[': {
          if (stack.size() >= kMaxDepth) return fail("exceeded max depth");
          stack.push_back(static_cast<char>(c));
          ++i_;
          skipSpace();
          if (eof()) return endOfInput();
          // Example "[]": push '[', see ']', pop, then fall into the closing loop below, which
          // finds the stack empty and accepts.
          if (at() == (c == '{' ? '}' : ']')) {
            stack.pop_back();
            ++i_;
            break;  // an empty container is a complete value
          }
          if (c == '{') {
            if (Status st = key(); !st) return st;
          }
          continue;  // the first member's value or element follows
        }
        case '"':
          if (Status st = string(); !st) return st;
          break;
        case 't':
          if (Status st = literal("true"); !st) return st;
          break;
        case 'f':
          if (Status st = literal("false"); !st) return st;
          break;
        case 'n':
          if (Status st = literal("null"); !st) return st;
          break;
        default:
          if (c != '-' && !isDigit(c)) return invalid(c, "looking for beginning of value");
          if (Status st = number(); !st) return st;
          break;
      }
      // A value ended at i_: close containers until the next value starts.
      for (;;) {
        skipSpace();
        if (stack.empty()) {
          // Example "01": number stops after '0', so the '1' is reported here as invalid character
          // '1' after top-level value.
          if (!eof()) return invalid(at(), "after top-level value");
          return Status::Ok();
        }
        if (eof()) return endOfInput();
        c = at();
        if (stack.back() == '{') {
          if (c == ',') {
            ++i_;
            skipSpace();
            // After a comma in an object, the next key and colon are consumed here, so the outer
            // loop resumes at that member's value.
            if (Status st = key(); !st) return st;
            break;
          }
          if (c != '}') return invalid(c, "after object key:value pair");
        } else {
          if (c == ',') {
            ++i_;
            skipSpace();
            break;
          }
          if (c != ']') return invalid(c, "after array element");
        }
        // A closing bracket is only reached here when it matches; the wrong kind fails the checks
        // above, e.g. "[1}" gives invalid character '}' after array element.
        stack.pop_back();
        ++i_;
      }
    }
  }

 private:
  bool eof() const { return i_ >= s_.size(); }
  unsigned char at() const { return static_cast<unsigned char>(s_[i_]); }
  void skipSpace() {
    while (!eof() && isSpace(at())) ++i_;
  }
  static Unexpected endOfInput() { return fail("unexpected end of JSON input"); }

  // An object key and its colon; white space after the colon is skipped.
  Status key() {
    if (eof()) return endOfInput();
    if (at() != '"') return invalid(at(), "looking for beginning of object key string");
    if (Status st = string(); !st) return st;
    skipSpace();
    if (eof()) return endOfInput();
    if (at() != ':') return invalid(at(), "after object key");
    ++i_;
    skipSpace();
    return Status::Ok();
  }

  // Bytes 0x80 and above pass unchecked here; invalid UTF-8 is replaced only later, by
  // appendUnquoted. Raw bytes below 0x20 are refused, so tabs and line feeds must be escaped.
  Status string() {
    ++i_;  // opening quote
    for (;;) {
      if (eof()) return endOfInput();
      unsigned char c = at();
      if (c == '"') {
        ++i_;
        return Status::Ok();
      }
      if (c < 0x20) return invalid(c, "in string literal");
      ++i_;
      if (c != '\\') continue;
      if (eof()) return endOfInput();
      c = at();
      ++i_;
      switch (c) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
          continue;
        case 'u':
          for (int k = 0; k < 4; ++k, ++i_) {
            if (eof()) return endOfInput();
            if (hexValue(at()) < 0) return invalid(at(), "in \\u hexadecimal character escape");
          }
          continue;
        default:
          return invalid(c, "in string escape code");
      }
    }
  }

  // Called with at() on '-' or a digit. A leading '0' takes no more integer digits, so "-0.5e+3"
  // passes but "00" stops after the first zero. A fraction and an exponent each need at least one
  // digit.
  Status number() {
    if (at() == '-') {
      ++i_;
      if (eof()) return endOfInput();
      if (!isDigit(at())) return invalid(at(), "in numeric literal");
    }
    if (at() == '0') {
      ++i_;
    } else {
      while (!eof() && isDigit(at())) ++i_;
    }
    if (!eof() && at() == '.') {
      ++i_;
      if (eof()) return endOfInput();
      if (!isDigit(at())) return invalid(at(), "after decimal point in numeric literal");
      while (!eof() && isDigit(at())) ++i_;
    }
    if (!eof() && (at() == 'e' || at() == 'E')) {
      ++i_;
      if (!eof() && (at() == '+' || at() == '-')) ++i_;
      if (eof()) return endOfInput();
      if (!isDigit(at())) return invalid(at(), "in exponent of numeric literal");
      while (!eof() && isDigit(at())) ++i_;
    }
    return Status::Ok();
  }

  // Example "trie": the fourth byte fails as invalid character 'i' in literal true (expecting
  // 'u'); "tru" at the end of the text gives unexpected end of JSON input.
  Status literal(std::string_view word) {
    for (size_t k = 0; k < word.size(); ++k, ++i_) {
      if (eof()) return endOfInput();
      if (at() != static_cast<unsigned char>(word[k])) {
        return invalid(at(), ("in literal " + std::string(word) + " (expecting " +
                              describe(static_cast<unsigned char>(word[k])) + ")").c_str());
      }
    }
    return Status::Ok();
  }

  std::string_view s_;
  size_t i_ = 0;
};

// End of the string token starting at the quote s[i] (validated text).
size_t stringEnd(std::string_view s, size_t i) {
  // There is no bounds check: a validated token always has a closing quote, and each backslash
  // skips the escaped byte, so an escaped quote does not end the token.
  for (++i; s[i] != '"'; ++i) {
    if (s[i] == '\\') ++i;
  }
  return i + 1;
}

// The value starting at s[i] (validated text, no leading white space).
Value valueAt(std::string_view s, size_t i) {
  Value v;
  size_t j = i;
  switch (s[i]) {
    case '"':
      v.kind = Kind::String;
      j = stringEnd(s, i);
      break;
    // Literal lengths are fixed because validation matched them exactly: true and null take four
    // bytes, false takes five.
    case 't':
      v.kind = Kind::Bool;
      j = i + 4;
      break;
    case 'f':
      v.kind = Kind::Bool;
      j = i + 5;
      break;
    case 'n':
      v.kind = Kind::Null;
      j = i + 4;
      break;
    case '{':
    case '[': {
      v.kind = s[i] == '{' ? Kind::Object : Kind::Array;
      // The end is found by counting brackets from the opening one (depth 1 after it) and skipping
      // strings whole, so brackets inside strings do not count; '[1,"]",[2]]' ends at its last
      // ']'.
      size_t depth = 0;
      do {
        char c = s[j];
        if (c == '"') {
          j = stringEnd(s, j);
          continue;
        }
        if (c == '{' || c == '[') ++depth;
        if (c == '}' || c == ']') --depth;
        ++j;
      } while (depth > 0);
      break;
    }
    default:
      // A number ends at the first byte outside its character set; validation guarantees that the
      // bytes taken form one number.
      v.kind = Kind::Number;
      while (j < s.size() && (isDigit(static_cast<unsigned char>(s[j])) || s[j] == '-' || s[j] == '+' ||
                              s[j] == '.' || s[j] == 'e' || s[j] == 'E')) {
        ++j;
      }
      break;
  }
  v.raw = s.substr(i, j - i);
  return v;
}

void appendReplacement(std::string& out) { out.append("\xEF\xBF\xBD"); }

// Bytes copied unchanged into a JSON string: printable ASCII other than '"' and '\\'.
struct PlainTable {
  // Marks bytes 0x20 through 0x7e except quote and backslash; DEL and every byte at or above 0x80
  // stay false.
  bool plain[256] = {};
  constexpr PlainTable() {
    for (int c = 0x20; c < 0x7f; ++c) plain[c] = c != '"' && c != '\\';
  }
};
constexpr PlainTable kPlain;

}  // namespace

Status validate(std::string_view text) { return Validator(text).run(); }

const char* kindName(Kind k) {
  switch (k) {
    case Kind::Null: return "null";
    case Kind::Bool: return "bool";
    case Kind::Number: return "number";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
  }
  return "value";
}

// Skips leading white space only; validated text always holds a value after it.
Value topLevel(std::string_view validText) {
  size_t i = 0;
  while (isSpace(static_cast<unsigned char>(validText[i]))) ++i;
  return valueAt(validText, i);
}

// i_ starts at 1, just past the object's opening brace.
MemberCursor::MemberCursor(Value object) : s_(object.raw), i_(1) {}

bool MemberCursor::next(std::string* key, Value* value) {
  auto skip = [&] {
    while (isSpace(static_cast<unsigned char>(s_[i_]))) ++i_;
  };
  skip();
  // A comma only comes before the second and later members; the first call finds the key or '}'
  // directly.
  if (s_[i_] == ',') {
    ++i_;
    skip();
  }
  if (s_[i_] == '}') return false;
  size_t end = stringEnd(s_, i_);
  key->clear();
  appendUnquoted(*key, s_.substr(i_, end - i_));
  i_ = end;
  skip();
  ++i_;  // ':'
  skip();
  *value = valueAt(s_, i_);
  i_ += value->raw.size();
  return true;
}

void appendUnquoted(std::string& out, std::string_view token) {
  // Strips the quotes, then copies runs of plain ASCII unchanged and handles each backslash
  // escape, or each byte at or above 0x80, separately.
  std::string_view s = token.substr(1, token.size() - 2);
  auto hex4 = [&](size_t at) {
    char32_t r = 0;
    for (size_t k = 0; k < 4; ++k) r = (r << 4) | static_cast<char32_t>(hexValue(static_cast<unsigned char>(s[at + k])));
    return r;
  };
  size_t i = 0;
  while (i < s.size()) {
    size_t run = i;
    while (i < s.size() && s[i] != '\\' && static_cast<unsigned char>(s[i]) < 0x80) ++i;
    out.append(s.data() + run, i - run);
    if (i >= s.size()) break;
    if (s[i] != '\\') {
      size_t len;
      char32_t c = decodeUtf8(s, i, &len);
      // decodeUtf8 reporting U+FFFD with length 1 marks a byte that does not start a sequence it
      // accepts; any other result is copied as it stands.
      if (c == 0xFFFD && len == 1) {
        appendReplacement(out);
      } else {
        out.append(s.data() + i, len);
      }
      i += len;
      continue;
    }
    char e = s[i + 1];
    i += 2;
    switch (e) {
      case 'b': out.push_back('\b'); continue;
      case 'f': out.push_back('\f'); continue;
      case 'n': out.push_back('\n'); continue;
      case 'r': out.push_back('\r'); continue;
      case 't': out.push_back('\t'); continue;
      case 'u': break;
      default: out.push_back(e); continue;  // '"', '\\', '/'
    }
    char32_t r = hex4(i);
    i += 4;
    if (r >= 0xD800 && r <= 0xDBFF && i + 6 <= s.size() && s[i] == '\\' && s[i + 1] == 'u') {
      char32_t lo = hex4(i + 2);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        appendUtf8(out, 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00));
        i += 6;
        continue;
      }
    }
    // A surrogate that is not the first half of a pair; the escape after an
    // unpaired high half is decoded on its own.
    if (r >= 0xD800 && r <= 0xDFFF) r = 0xFFFD;
    appendUtf8(out, r);
  }
}

// Accepts only an optional '-' followed by ASCII digits, so "1.5", "1e3", "+1", "" and "-" all
// give nullopt.
std::optional<int64_t> parseInt64(std::string_view token) {
  size_t i = 0;
  bool neg = false;
  if (i < token.size() && token[i] == '-') {
    neg = true;
    ++i;
  }
  if (i >= token.size()) return std::nullopt;
  // Accumulate as a negative number so that INT64_MIN fits.
  int64_t v = 0;
  for (; i < token.size(); ++i) {
    char c = token[i];
    if (c < '0' || c > '9') return std::nullopt;
    int d = c - '0';
    // Before multiplying, v must stay at or above (INT64_MIN + d) / 10, which truncates toward
    // zero and so is the exact bound. "9223372036854775808" reaches INT64_MIN and is then refused,
    // because it cannot be negated.
    if (v < (INT64_MIN + d) / 10) return std::nullopt;
    v = v * 10 - d;
  }
  if (neg) return v;
  if (v == INT64_MIN) return std::nullopt;
  return -v;
}

void appendQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  size_t run = 0;
  // Plain bytes are not copied one at a time: run marks the start of the pending unchanged span,
  // which is flushed whenever an escape or replacement is written, and at the end.
  while (i < s.size()) {
    // Eight plain bytes at a time: none below 0x20, none with the high bit,
    // no quote, backslash or DEL (the usual has-zero/has-less bit tricks,
    // exact for "is there any such byte").
    while (i + 8 <= s.size()) {
      uint64_t v;
      std::memcpy(&v, s.data() + i, 8);
      constexpr uint64_t k1 = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
      auto hasZero = [](uint64_t x) { return (x - k1) & ~x & kHigh; };
      uint64_t special = ((v - k1 * 0x20) & ~v & kHigh) | (v & kHigh) | hasZero(v ^ (k1 * '"')) |
                         hasZero(v ^ (k1 * '\\')) | hasZero(v ^ (k1 * 0x7f));
      // On a hit, the byte-wise checks below locate the special byte; plain bytes in the same word
      // are still accepted one at a time.
      if (special) break;
      i += 8;
    }
    if (i >= s.size()) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (kPlain.plain[c]) {
      ++i;
      continue;
    }
    out.append(s.data() + run, i - run);
    if (c < 0x80) {
      switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        // DEL stops the fast scan and is not in the plain table, but it is written unescaped.
        case 0x7f: out.push_back(0x7f); break;
        default: {
          char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
          out.append(esc, sizeof esc);
          break;
        }
      }
      ++i;
    } else {
      size_t len;
      char32_t cp = decodeUtf8(s, i, &len);
      if (cp == 0xFFFD && len == 1) {
        appendReplacement(out);
      } else if (cp == 0x2028 || cp == 0x2029) {
        // Valid in JSON, but line terminators to some JavaScript readers.
        out.append(cp == 0x2028 ? "\\u2028" : "\\u2029");
      } else {
        out.append(s.data() + i, len);
      }
      i += len;
    }
    run = i;
  }
  out.append(s.data() + run, i - run);
  out.push_back('"');
}

}  // namespace tun::json
