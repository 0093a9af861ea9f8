/*
 * Reads typed values out of a command's arguments and keeps the first failure as the call's error
 * text. Once an error is set, further reads return false without touching their output, so a
 * command can chain them and report error() at the end. Values come from the object given to the
 * constructor, or else from call.args; a call with deferred arguments must go through take_args
 * before it is read here.
 */
#include "shell/args.h"

#include "common/json_strict.h"

namespace vexal::ide::shell {

// The result is false in every case, so a reader can return it directly. A missing `path` of
// `open` reads: invalid args `path` for command `open`: command open missing required key path.
bool ArgReader::fail(std::string_view key, const std::string& reason) {
  error_ = "invalid args `" + std::string(key) + "` for command `" + call_.command + "`: " + reason;
  return false;
}

// The separate object is tried before the is_bytes test, since a bytes call's headers are read
// that way. A null value counts as present. The pointer leads into the call's own JSON and holds
// only while that is unchanged.
const nlohmann::json* ArgReader::member(std::string_view key) {
  if (object_) {
    if (object_->is_object())
      if (auto it = object_->find(std::string(key)); it != object_->end()) return &*it;
    fail(key, "command " + call_.command + " missing required key " + std::string(key));
    return nullptr;
  }
  if (call_.is_bytes) {
    fail(key, "command " + call_.command + " expected a value for key " + std::string(key) +
                  " but the IPC call used a bytes payload");
    return nullptr;
  }
  if (call_.args.is_object()) {
    auto it = call_.args.find(std::string(key));
    if (it != call_.args.end()) return &*it;
  }
  fail(key, "command " + call_.command + " missing required key " + std::string(key));
  return nullptr;
}

bool ArgReader::string(std::string_view key, std::string& out) {
  if (!ok()) return false;
  const nlohmann::json* v = member(key);
  if (!v) return false;
  if (!v->is_string()) return fail(key, "invalid type: " + common::json::describe_value(*v) + ", expected a string");
  out = v->get<std::string>();
  return true;
}

bool ArgReader::optional_string(std::string_view key, std::optional<std::string>& out) {
  if (!ok()) return false;
  // A bytes call has no arguments to look in; member() is called for its error and gives nullptr,
  // so this returns false.
  if (call_.is_bytes && !object_) return member(key) != nullptr;
  out.reset();
  const nlohmann::json& source = object_ ? *object_ : call_.args;
  if (!source.is_object()) return true;
  auto it = source.find(std::string(key));
  if (it == source.end() || it->is_null()) return true;
  if (!it->is_string()) return fail(key, "invalid type: " + common::json::describe_value(*it) + ", expected a string");
  out = it->get<std::string>();
  return true;
}

// Unlike count, this refuses a float even when it is whole, such as 5.0.
bool ArgReader::optional_unsigned(std::string_view key, std::optional<std::uint64_t>& out) {
  if (!ok()) return false;
  if (call_.is_bytes && !object_) return member(key) != nullptr;
  out.reset();
  const nlohmann::json& source = object_ ? *object_ : call_.args;
  if (!source.is_object()) return true;
  auto it = source.find(std::string(key));
  if (it == source.end() || it->is_null()) return true;
  // The reader makes a non-negative integer unsigned; a value built in code may be signed.
  if (!it->is_number_integer() || (!it->is_number_unsigned() && it->get<std::int64_t>() < 0))
    return fail(key, "invalid type: " + common::json::describe_value(*it) + ", expected an unsigned integer");
  out = it->get<std::uint64_t>();
  return true;
}

bool ArgReader::any(std::string_view key, nlohmann::json& out) {
  if (!ok()) return false;
  const nlohmann::json* v = member(key);
  if (!v) return false;
  out = *v;
  return true;
}

bool ArgReader::list(std::string_view key, nlohmann::json& out) {
  if (!ok()) return false;
  const nlohmann::json* v = member(key);
  if (!v) return false;
  if (!v->is_array()) return fail(key, "invalid type: " + common::json::describe_value(*v) + ", expected a sequence");
  out = *v;
  return true;
}

bool ArgReader::boolean(std::string_view key, bool& out) {
  if (!ok()) return false;
  const nlohmann::json* v = member(key);
  if (!v) return false;
  if (!v->is_boolean()) return fail(key, "invalid type: " + common::json::describe_value(*v) + ", expected a boolean");
  out = v->get<bool>();
  return true;
}

bool ArgReader::count(std::string_view key, std::uint64_t& out) {
  if (!ok()) return false;
  const nlohmann::json* v = member(key);
  if (!v) return false;
  if (v->is_number_unsigned()) {
    out = v->get<std::uint64_t>();
    return true;
  }
  // The page's numbers are doubles: 2000 may arrive as 2000.0.
  if (v->is_number_float()) {
    double d = v->get<double>();
    // Up to 2^53 a double holds each whole number exactly. The range tests come first because
    // converting a NaN, negative or too large double would be undefined. 2000.0 survives the round
    // trip and gives 2000; 2.5 comes back as 2 and is refused.
    if (d >= 0 && d <= 9007199254740992.0 && d == static_cast<double>(static_cast<std::uint64_t>(d))) {
      out = static_cast<std::uint64_t>(d);
      return true;
    }
  }
  // A number that does not fit, such as -1 or 2.5, is an invalid value; anything else, such as
  // "5", is an invalid type.
  if (v->is_number())
    return fail(key, "invalid value: " + common::json::describe_value(*v) + ", expected a whole number from 0 up");
  return fail(key, "invalid type: " + common::json::describe_value(*v) + ", expected a whole number from 0 up");
}

// A bad item leaves the earlier ones in `out`: ["a", 1] returns false with "a" stored, so `out`
// counts only when the result is true.
bool ArgReader::strings(std::string_view key, std::vector<std::string>& out) {
  nlohmann::json items;
  if (!list(key, items)) return false;
  out.clear();
  for (const auto& item : items) {
    if (!item.is_string())
      return fail(key, "invalid type: " + common::json::describe_value(item) + ", expected a string in the sequence");
    out.push_back(item.get<std::string>());
  }
  return true;
}

}  // namespace vexal::ide::shell
