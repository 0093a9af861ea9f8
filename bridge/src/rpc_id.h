#pragma once
// The id of a JSON-RPC answer found without parsing it, for an answer the bridge cannot take
// (longer than its limit, nested too deep, broken): the call it answers then fails at once with
// the reason instead of waiting out its time limit.
#include <optional>
#include <string>
#include <string_view>

#include "util.h"

namespace vexal::bridge {

// Reads a message's bytes as they go by, keeping only a few fields of state, so a line of any
// length costs no memory.
class RpcIdScanner {
 public:
  void feed(std::string_view bytes);
  // The top-level "id" (an integer or a string) of an answer; nothing when none was seen, it
  // is of another kind, or the message is a request or notification (it has a "method").
  std::optional<Json> answer_id() const;

 private:
  void collect(char c);
  void end_value();

  int depth_ = 0;
  bool in_string_ = false, escape_ = false, ended_ = false;
  bool object_ = false, expect_key_ = false, reading_key_ = false;
  bool in_id_ = false, id_bad_ = false, has_method_ = false;
  std::string key_, raw_;
  std::optional<std::string> id_text_;
};

// The error answer that fails call `id`: the server's answer was unreadable for `why`.
Json unreadable_answer(const Json& id, const std::string& why);
// Whether a JSON-RPC error is one of those.
bool is_unreadable_error(const Json& error);

// Why a message text that did not parse cannot be read.
std::string unreadable_reason(std::string_view text);
// For a message text that did not parse: the error answer for the call it answers, if any.
std::optional<Json> unreadable_answer_for(std::string_view text);

}  // namespace vexal::bridge
