/*
 * Finds the id of a JSON-RPC answer by scanning its bytes and builds the error answer that stands
 * in for an unreadable one. The scanner tracks nesting depth and strings, looks at keys of the
 * outermost object alone, and stops when that object closes. unreadable_answer_for() runs a scan,
 * takes the id and joins it with the reason. The "unreadable" mark put into the error data is what
 * is_unreadable_error() later looks for.
 */
#include "rpc_id.h"

#include "common/json_strict.h"

namespace vexal::bridge {

namespace {
constexpr std::size_t kMaxKey = 16;  // longer keys are not "id" or "method"
constexpr std::size_t kMaxIdText = 512;
}  // namespace

void RpcIdScanner::collect(char c) {
  if (raw_.size() < kMaxIdText)
    raw_ += c;
  else
    id_bad_ = true;
}

void RpcIdScanner::end_value() {
  if (!in_id_) return;
  in_id_ = false;
  // An id that was too long or a container also clears one seen earlier, so with duplicate keys
  // the last decides.
  if (id_bad_)
    id_text_.reset();
  else
    id_text_ = raw_;
}

void RpcIdScanner::feed(std::string_view bytes) {
  for (char ch : bytes) {
    if (ended_) return;
    // Taken before the byte changes the depth: the '{' that opens a nested value still counts as
    // top level here.
    const bool top = depth_ == 1 && object_;
    if (in_string_) {
      if (escape_)
        escape_ = false;
      else if (ch == '\\')
        escape_ = true;
      else if (ch == '"')
        in_string_ = false;
      if (top && reading_key_) {
        if (!in_string_)
          reading_key_ = false;
        else if (key_.size() <= kMaxKey)
          key_ += ch;
      } else if (top && in_id_) {
        // Quotes and escapes are kept, so the collected text is itself JSON: "a" stays three
        // characters.
        collect(ch);
      }
      continue;
    }
    switch (ch) {
      case ' ':
      case '\t':
      case '\r':
      case '\n':
        break;
      case '"':
        in_string_ = true;
        if (top && expect_key_) {
          reading_key_ = true;
          key_.clear();
        } else if (top && in_id_) {
          collect(ch);
        }
        break;
      case '{':
      case '[':
        if (top && in_id_) id_bad_ = true;
        if (++depth_ == 1) {
          object_ = ch == '{';
          expect_key_ = object_;
        }
        break;
      case '}':
      case ']':
        if (--depth_ <= 0) {
          // The last member has no comma after it, so the closing bracket ends its value: {"id":7}
          // yields "7" here.
          end_value();
          ended_ = true;
        }
        break;
      case ':':
        if (top) {
          expect_key_ = false;
          if (key_ == "method") has_method_ = true;
          in_id_ = key_ == "id";
          id_bad_ = false;
          raw_.clear();
        }
        break;
      case ',':
        if (top) {
          end_value();
          expect_key_ = true;
        }
        break;
      default:
        if (top && in_id_) collect(ch);
    }
  }
}

std::optional<Json> RpcIdScanner::answer_id() const {
  if (has_method_ || !id_text_) return std::nullopt;
  // Parsed without exceptions: broken text gives a discarded value, which fails both type tests
  // below.
  Json id = Json::parse(*id_text_, nullptr, false);
  if (id.is_number_integer() || id.is_string()) return id;
  return std::nullopt;
}

Json unreadable_answer(const Json& id, const std::string& why) {
  return Json{{"jsonrpc", "2.0"},
              {"id", id},
              {"error", {{"code", -32603}, {"message", why}, {"data", {{"unreadable", true}}}}}};
}

bool is_unreadable_error(const Json& error) {
  return error.is_object() && error.contains("data") && bool_member(error["data"], "unreadable", false);
}

std::string unreadable_reason(std::string_view text) {
  return common::json::within_depth(text)
             ? "it is not valid JSON"
             : "it is nested deeper than " + std::to_string(common::json::kMaxDepth) + " levels";
}

std::optional<Json> unreadable_answer_for(std::string_view text) {
  RpcIdScanner scan;
  scan.feed(text);
  auto id = scan.answer_id();
  if (!id) return std::nullopt;
  return unreadable_answer(*id, unreadable_reason(text));
}

}  // namespace vexal::bridge
