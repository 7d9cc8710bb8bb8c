// A small strict JSON reader and string writer (RFC 8259) for the client
// protocol. Reading is two-phase: validate() checks the whole text, then the
// cursor functions walk it without re-checking syntax. Nothing recurses, so
// deeply nested input cannot exhaust the stack.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tun::json {

// Deepest nesting of arrays and objects accepted by validate().
inline constexpr size_t kMaxDepth = 10000;

// Ok when text is exactly one JSON value, optionally surrounded by white space
// (space, tab, CR, LF). The error text describes the first fault.
Status validate(std::string_view text);

enum class Kind { Null, Bool, Number, String, Array, Object };

// "null", "bool", "number", "string", "array", "object".
const char* kindName(Kind k);

// One value of a validated text: its kind and its exact source text.
struct Value {
  Kind kind = Kind::Null;
  std::string_view raw;
  bool isTrue() const { return kind == Kind::Bool && raw[0] == 't'; }
};

// The top-level value of a text that passed validate().
Value topLevel(std::string_view validText);

// Walks the members of an object value from a validated text, in source order.
class MemberCursor {
 public:
  explicit MemberCursor(Value object);
  // Fills the member's decoded key and its value; false after the last one.
  bool next(std::string* key, Value* value);

 private:
  std::string_view s_;
  size_t i_ = 0;
};

// Decodes a validated string token (quotes included) and appends the text:
// escapes resolved, each invalid UTF-8 byte and each unpaired surrogate
// escape replaced by U+FFFD.
void appendUnquoted(std::string& out, std::string_view token);

// A number token without fraction or exponent that fits in int64.
std::optional<int64_t> parseInt64(std::string_view token);

// Appends s as a JSON string with quotes: '"', '\\' and control characters
// escaped (also U+2028 and U+2029); each invalid UTF-8 byte becomes U+FFFD.
void appendQuoted(std::string& out, std::string_view s);

}  // namespace tun::json
