// What every native command body answers: a compact JSON value, or one plain
// error text that the page's call is rejected with.
#pragma once

#include <string>
#include <utility>

#include "common/result.h"

namespace vexal::common {

struct CommandResult {
  bool ok = false;
  std::string json;   // compact JSON text of the value (ok == true)
  std::string error;  // plain error text (ok == false)

  static CommandResult success(std::string json_text) { return {true, std::move(json_text), {}}; }
  static CommandResult null_value() { return {true, "null", {}}; }
  static CommandResult failure(std::string text) { return {false, {}, std::move(text)}; }
};

}  // namespace vexal::common