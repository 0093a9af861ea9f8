#include "http_util.hpp"

#include "common/json_strict.h"

namespace vexal::backend {

void ide_error(httplib::Response& res, int status, const std::string& msg) {
  res.status = status;
  res.set_content(dump_json(Json{{"error", Json{{"message", msg}}}}), "application/json");
}

void auth_error(httplib::Response& res, int status, const std::string& msg) {
  res.status = status;
  res.set_content(dump_json(Json{{"error", msg}}), "application/json");
}

void send_json(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_content(body, "application/json");
}

std::string bearer_of(const httplib::Request& req) {
  std::string h = req.get_header_value("Authorization");
  if (h.size() < 7 || lower_ascii(h.substr(0, 7)) != "bearer ") return "";
  return trim_ascii(h.substr(7));
}

std::optional<Json> json_body(const httplib::Request& req) {
  if (req.body.empty()) return Json::object();
  if (req.body.find('\0') != std::string::npos || !json::within_depth(req.body)) return std::nullopt;
  Json j = Json::parse(req.body, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

}  // namespace vexal::backend
