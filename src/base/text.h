// Small text helpers shared by all layers: Go-style %q quoting, %v of id
// lists, white-space trimming, strict decimal parsing, UTF-8 decoding.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tun {

// A text in double quotes with backslash escapes: quotes, backslashes and
// non-printable characters (controls, invalid UTF-8 bytes as \xNN, line and
// paragraph separators) are escaped, so the result is always one line.
std::string quote(std::string_view s);

// "[1 2 3]", "[]" when empty.
template <class Int>
std::string formatList(const std::vector<Int>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) s.push_back(' ');
    s += std::to_string(v[i]);
  }
  s.push_back(']');
  return s;
}

// Removes ASCII white space (space, \t, \n, \v, \f, \r) from both ends.
std::string_view trimSpace(std::string_view s);

// Only ASCII digits, at least one, value <= UINT32_MAX; leading zeros allowed.
std::optional<uint32_t> parseUint32(std::string_view s);
// Optional sign, then ASCII digits; fits in int64.
std::optional<int64_t> parseInt64(std::string_view s);

// Decodes one UTF-8 sequence at s[i]; returns the code point and sets len to
// the bytes consumed. An invalid or truncated sequence, an overlong form or a
// surrogate yields U+FFFD with len 1.
char32_t decodeUtf8(std::string_view s, size_t i, size_t* len);
void appendUtf8(std::string& out, char32_t c);

}  // namespace tun
