// The one result type of the three programs: a value, or a plain error text that says
// what went wrong in words a user can act on, with the kind of failure for the callers
// that act on it (send again, answer with a status).
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace vexal {

enum class ErrorKind {
  other,      // nothing a caller tells apart
  invalid,    // the input is refused as it stands
  not_found,  // what was named does not exist (a program on the PATH)
  refused,    // the system or the peer says no (a folder that may not be used)
  closed,     // the connection or the process is gone, or going
  timeout,    // no answer within the limit
  protocol,   // the peer answered, but not in a way that can be used
  io,         // reading, writing or connecting failed
};

// A value or an error text, for the helpers behind the commands.
template <class T>
struct Result {
  std::optional<T> value;
  std::string error;
  ErrorKind kind = ErrorKind::other;

  static Result ok(T v) { return {std::move(v), {}, ErrorKind::other}; }
  static Result fail(std::string e, ErrorKind k = ErrorKind::other) { return {std::nullopt, std::move(e), k}; }
  explicit operator bool() const { return value.has_value(); }
  T& operator*() { return *value; }
  const T& operator*() const { return *value; }
  T* operator->() { return &*value; }
  const T* operator->() const { return &*value; }
};

// Success without a value, or an error text.
template <>
struct Result<void> {
  bool done = false;
  std::string error;
  ErrorKind kind = ErrorKind::other;

  static Result ok() { return {true, {}, ErrorKind::other}; }
  static Result fail(std::string e, ErrorKind k = ErrorKind::other) { return {false, std::move(e), k}; }
  explicit operator bool() const { return done; }
};

}  // namespace vexal
