// What every native command body answers: a compact JSON value, or one plain
// error text that the page's call is rejected with.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace vexal {

struct CommandResult {
  bool ok = false;
  std::string json;   // compact JSON text of the value (ok == true)
  std::string error;  // plain error text (ok == false)

  static CommandResult success(std::string json_text) { return {true, std::move(json_text), {}}; }
  static CommandResult null_value() { return {true, "null", {}}; }
  static CommandResult failure(std::string text) { return {false, {}, std::move(text)}; }
};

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
