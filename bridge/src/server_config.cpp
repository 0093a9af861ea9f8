#include "server_config.hpp"

namespace vexal::bridge {

std::optional<ServerConfig> config_from_request(const Json& body, std::string& err) {
  if (!body.is_object()) {
    err = "The body must be a JSON object";
    return std::nullopt;
  }
  ServerConfig c;
  if (!body.contains("name") || !body["name"].is_string() ||
      trim_white_space(body["name"].get<std::string>()).empty()) {
    err = "'name' must be a non-blank string";
    return std::nullopt;
  }
  c.name = body["name"];
  c.type = "stdio";
  if (body.contains("type") && !body["type"].is_null()) {
    if (!body["type"].is_string()) {
      err = "'type' must be \"stdio\" or \"http\"";
      return std::nullopt;
    }
    std::string t = body["type"];
    if (!t.empty()) c.type = t;
  }
  if (c.type == "stdio") {
    if (!body.contains("command") || !body["command"].is_string() ||
        trim_white_space(body["command"].get<std::string>()).empty()) {
      err = "'command' must be a non-blank string for a stdio server";
      return std::nullopt;
    }
    c.command = body["command"];
    if (body.contains("args") && !body["args"].is_null()) {
      if (!body["args"].is_array()) {
        err = "'args' must be a list of strings";
        return std::nullopt;
      }
      for (const auto& a : body["args"]) {
        if (!a.is_string()) {
          err = "'args' must be a list of strings";
          return std::nullopt;
        }
        c.args.push_back(a);
      }
    }
  } else if (c.type == "http") {
    std::string url = body.contains("url") && body["url"].is_string() ? body["url"].get<std::string>() : "";
    url = std::string(trim_white_space(url));
    if (!parse_url(url)) {
      err = "'url' must be an http or https address with a host";
      return std::nullopt;
    }
    c.url = url;
  } else {
    err = "'type' must be \"stdio\" or \"http\"";
    return std::nullopt;
  }
  c.id = server_id_from_name(c.name);
  c.enabled = true;
  return c;
}

bool valid_servers_file(const Json& j) {
  if (!j.is_object() || !j.contains("version") || j["version"] != 1 || !j.contains("servers") ||
      !j["servers"].is_array())
    return false;
  for (const auto& s : j["servers"]) {
    if (!s.is_object()) return false;
    for (const char* k : {"id", "name", "type", "command", "url"})
      if (!s.contains(k) || !s[k].is_string()) return false;
    if (!s.contains("args") || !s["args"].is_array() || !s.contains("enabled") || !s["enabled"].is_boolean())
      return false;
    for (const auto& a : s["args"])
      if (!a.is_string()) return false;
    std::string type = s["type"];
    if (type != "stdio" && type != "http") return false;
    if (type == "http" && !parse_url(s["url"].get<std::string>())) return false;
    if (s["id"].get<std::string>().empty()) return false;
  }
  return true;
}

bool valid_cache_file(const Json& j) {
  if (!j.is_object()) return false;
  for (const auto& [id, v] : j.items())
    if (!v.is_object() || !v.contains("tools") || !v["tools"].is_array()) return false;
  return true;
}

Json config_json(const ServerConfig& c) {
  return Json{{"id", c.id},     {"name", c.name}, {"type", c.type},      {"command", c.command},
              {"args", c.args}, {"url", c.url},   {"enabled", c.enabled}};
}

ServerConfig config_from_record(const Json& s) {
  return ServerConfig{s["id"],  s["name"],   s["type"], s["command"], s["args"].get<std::vector<std::string>>(),
                      s["url"], s["enabled"]};
}

}  // namespace vexal::bridge
