// The one result type of the three programs: a value, or a plain error text that says
// what went wrong in words a user can act on.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace vexal {

// A value or an error text, for the helpers behind the commands.
template <class T>
struct Result {
  std::optional<T> value;
  std::string error;

  static Result ok(T v) { return {std::move(v), {}}; }
  static Result fail(std::string e) { return {std::nullopt, std::move(e)}; }
  explicit operator bool() const { return value.has_value(); }
  T& operator*() { return *value; }
  const T& operator*() const { return *value; }
  T* operator->() { return &*value; }
  const T* operator->() const { return &*value; }
};

}  // namespace vexal
