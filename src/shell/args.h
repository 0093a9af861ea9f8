// Reads a command's arguments by key, in the order the command declares
// them; the first that cannot be read gives the call's one error text:
//   invalid args `key` for command `name`: <reason>
#pragma once

#include "shell/invoke.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexal::ide::shell {

class ArgReader {
 public:
  explicit ArgReader(const InvokeCall& call) : call_(call) {}
  // Reads the members of `object` instead of the call's arguments: a bytes
  // call's headers.
  ArgReader(const InvokeCall& call, const nlohmann::json& object) : call_(call), object_(&object) {}
  bool string(std::string_view key, std::string& out);
  bool optional_string(std::string_view key, std::optional<std::string>& out);
  // Absent or null: nothing.
  bool optional_unsigned(std::string_view key, std::optional<std::uint64_t>& out);
  bool any(std::string_view key, nlohmann::json& out);
  bool list(std::string_view key, nlohmann::json& out);
  bool boolean(std::string_view key, bool& out);
  // A whole number from 0 up (a JSON integer, or a float with no fraction).
  bool count(std::string_view key, std::uint64_t& out);
  // A list whose items are all strings.
  bool strings(std::string_view key, std::vector<std::string>& out);
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  // The member under `key`, or nullptr after setting the error for a missing key.
  const nlohmann::json* member(std::string_view key);
  bool fail(std::string_view key, const std::string& reason);

  const InvokeCall& call_;
  const nlohmann::json* object_ = nullptr;
  std::string error_;
};

}  // namespace vexal::ide::shell
