// The one result type of the three programs: a value, or a plain error text that says
// what went wrong in words a user can act on, with the kind of failure for the callers
// that act on it (send again, answer with a status).
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace vexal::common {

enum class ErrorKind {
  other,      // nothing a caller tells apart
  invalid,    // the input is refused as it stands
  not_found,  // what was named does not exist (a program on the PATH)
  refused,    // the system or the peer says no (a folder that may not be used)
  closed,     // the connection or the process is gone, or going
  timeout,    // no answer within the limit
  protocol,   // the peer answered, but not in a way that can be used
  io,         // reading, writing or connecting failed
  // What a server's answer tells a client apart by (the backend's HTTP statuses):
  unauthorized,  // no valid sign-in came with the request
  too_large,     // the input passes a size limit
  rate_limited,  // too many tries or uses: later, not now
  unavailable,   // the service cannot serve it now (its database, a model under maintenance)
};

// A value or an error text, for the helpers behind the commands.
template <class T>
struct Result {
  std::optional<T> value;
  std::string error;
  ErrorKind kind = ErrorKind::other;

  static Result ok(T v) { return {std::move(v), {}, ErrorKind::other}; }
  static Result fail(std::string e, ErrorKind k = ErrorKind::other) { return {std::nullopt, std::move(e), k}; }
  // The failure of another result, carried on as it is.
  template <class U>
  static Result fail(const Result<U>& failed) {
    return fail(failed.error, failed.kind);
  }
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
  template <class U>
  static Result fail(const Result<U>& failed) {
    return fail(failed.error, failed.kind);
  }
  explicit operator bool() const { return done; }
};

}  // namespace vexal::common