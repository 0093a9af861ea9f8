/*
 * Turns the outcome of a tool call into the status and JSON body sent to the page. map_call_result
 * splits on isError: a failure is reduced to its text and goes through error_answer, while a
 * success has its content stripped by elide_binary and wrapped under `result`.
 */
#include "call_result.h"

namespace vexal::bridge {

// Whole seconds print as seconds, all else as milliseconds: 600000 gives "600 s", 1500 gives "1500
// ms", 0 gives "0 s".
std::string format_duration(std::chrono::milliseconds d) {
  return d.count() % 1000 == 0 ? std::to_string(d.count() / 1000) + " s" : std::to_string(d.count()) + " ms";
}

Answer error_answer(int status, const std::string& text) { return Answer{status, Json{{"error", text}}}; }

void elide_binary(Json& content) {
  if (!content.is_array()) return;
  auto note = [](const Json& holder, const std::string& data) {
    std::string mime = holder.contains("mimeType") && holder["mimeType"].is_string()
                           ? holder["mimeType"].get<std::string>()
                           : std::string("binary data");
    // The size is that of the base64 text, not of the decoded data: 400 characters, holding 300
    // bytes, are noted as 400.
    return "[" + mime + ", " + std::to_string(data.size()) + " bytes of base64 omitted]";
  };
  for (auto& item : content) {
    if (!item.is_object()) continue;
    std::string type = string_member(item, "type");
    if ((type == "image" || type == "audio") && item.contains("data") && item["data"].is_string())
      item["data"] = note(item, item["data"].get<std::string>());
    // An embedded resource keeps its data one level down, with its own mimeType; one without a
    // blob stays as it is.
    if (type == "resource" && item.contains("resource") && item["resource"].is_object()) {
      auto& res = item["resource"];
      if (res.contains("blob") && res["blob"].is_string()) res["blob"] = note(res, res["blob"].get<std::string>());
    }
  }
}

Answer map_call_result(Json result) {
  Json content = result.is_object() && result.contains("content") ? std::move(result["content"]) : Json::array();
  if (bool_member(result, "isError", false)) {
    std::string text;
    // Only text items reach the error, joined by line breaks: "a" and "b" give "a\nb". Images and
    // other items are dropped.
    if (content.is_array())
      for (const auto& item : content)
        if (string_member(item, "type") == "text" && item.contains("text") && item["text"].is_string()) {
          if (!text.empty()) text += "\n";
          text += item["text"].get<std::string>();
        }
    return error_answer(502, text.empty() ? "Tool reported an error" : text);
  }
  elide_binary(content);
  Json out = {{"content", std::move(content)}};
  if (result.is_object() && result.contains("structuredContent"))
    out["structuredContent"] = std::move(result["structuredContent"]);
  return Answer{200, Json{{"result", std::move(out)}}};
}

}  // namespace vexal::bridge
