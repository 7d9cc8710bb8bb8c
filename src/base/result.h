// Errors are values: every fallible operation returns Result<T> (a value or an
// Error) or Status (nothing or an Error). No exceptions cross module boundaries.
#pragma once

#include <cerrno>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace tun {

// text is the exact message (protocol texts depend on it); sys keeps the errno
// of the underlying system call, if any, so callers can test "was it ENOENT?"
// without parsing text. Prefixes added on the way up keep sys.
struct Error {
  std::string text;
  int sys = 0;
};

// The system's reason text for an errno, in lower case ("no such file or directory").
std::string errnoText(int err);
// An error that is the system's reason alone.
Error sysError(int err);
// Path-level form: "<op> <path>: <reason>".
Error pathError(const std::string& op, const std::string& path, int err);
// Prepends prefix to the text, keeping sys.
Error withPrefix(std::string prefix, Error e);

struct Unexpected {
  Error error;
};
inline Unexpected fail(Error e) { return Unexpected{std::move(e)}; }
inline Unexpected fail(std::string text, int sys = 0) { return Unexpected{Error{std::move(text), sys}}; }

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T v) : v_(std::in_place_index<0>, std::move(v)) {}  // NOLINT: implicit by design
  Result(Unexpected u) : v_(std::in_place_index<1>, std::move(u.error)) {}  // NOLINT
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const T& value() const& { return std::get<0>(v_); }
  T& operator*() & { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Error& error() const { return std::get<1>(v_); }
  Error& error() { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Unexpected u) : err_(std::move(u.error)) {}  // NOLINT: implicit by design
  static Status Ok() { return Status(); }
  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *err_; }
  Error& error() { return *err_; }

 private:
  std::optional<Error> err_;
};

}  // namespace tun
