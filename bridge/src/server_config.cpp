/*
 * Turns request bodies and stored records into ServerConfig values and back, and checks the stored
 * files before they are used. config_from_request() returns either a complete config or a refusal
 * with its text. For stored data the order matters: valid_servers_file() must accept the file
 * before config_from_record() reads its entries, because the latter converts fields without
 * checking them. config_json() writes the same seven fields that those two expect.
 */
#include "server_config.h"

namespace vexal::bridge {

namespace {
common::Result<ServerConfig> refused(std::string why) {
  return common::Result<ServerConfig>::fail(std::move(why), common::ErrorKind::invalid);
}
}  // namespace

common::Result<ServerConfig> config_from_request(const Json& body) {
  if (!body.is_object()) return refused("The body must be a JSON object");
  ServerConfig c;
  // Trimming serves the test alone; the name is stored as it was sent.
  if (!body.contains("name") || !body["name"].is_string() || trim_white_space(body["name"].get<std::string>()).empty())
    return refused("'name' must be a non-blank string");
  c.name = body["name"];
  c.type = "stdio";
  if (body.contains("type") && !body["type"].is_null()) {
    if (!body["type"].is_string()) return refused("'type' must be \"stdio\" or \"http\"");
    std::string t = body["type"];
    // A missing, null or empty type all leave "stdio" in place.
    if (!t.empty()) c.type = t;
  }
  if (c.type == "stdio") {
    if (!body.contains("command") || !body["command"].is_string() ||
        trim_white_space(body["command"].get<std::string>()).empty())
      return refused("'command' must be a non-blank string for a stdio server");
    c.command = body["command"];
    if (body.contains("args") && !body["args"].is_null()) {
      if (!body["args"].is_array()) return refused("'args' must be a list of strings");
      for (const auto& a : body["args"]) {
        if (!a.is_string()) return refused("'args' must be a list of strings");
        c.args.push_back(a);
      }
    }
  } else if (c.type == "http") {
    std::string url = body.contains("url") && body["url"].is_string() ? body["url"].get<std::string>() : "";
    // Unlike the name and command, the URL is stored trimmed.
    url = std::string(trim_white_space(url));
    if (!parse_url(url)) return refused("'url' must be an http or https address with a host");
    c.url = url;
  } else {
    return refused("'type' must be \"stdio\" or \"http\"");
  }
  c.id = server_id_from_name(c.name);
  c.enabled = true;
  return common::Result<ServerConfig>::ok(std::move(c));
}

bool valid_servers_file(const Json& j) {
  if (!j.is_object() || !j.contains("version") || j["version"] != 1 || !j.contains("servers") ||
      !j["servers"].is_array())
    return false;
  // One bad entry rejects the whole file.
  for (const auto& s : j["servers"]) {
    if (!s.is_object()) return false;
    // Both "command" and "url" are required whatever the type, as config_json() writes both,
    // leaving the unused one empty.
    for (const char* k : {"id", "name", "type", "command", "url"})
      if (!s.contains(k) || !s[k].is_string()) return false;
    if (!s.contains("args") || !s["args"].is_array() || !s.contains("enabled") || !s["enabled"].is_boolean())
      return false;
    for (const auto& a : s["args"])
      if (!a.is_string()) return false;
    std::string type = s["type"];
    if (type != "stdio" && type != "http") return false;
    // ServerEntry dereferences the parsed URL of an http server without a check, so a bad one must
    // be stopped here.
    if (type == "http" && !parse_url(s["url"].get<std::string>())) return false;
    if (s["id"].get<std::string>().empty()) return false;
  }
  return true;
}

bool valid_cache_file(const Json& j) {
  if (!j.is_object()) return false;
  // The tools themselves are not looked at here; seed_tools() filters them.
  for (const auto& [id, v] : j.items())
    if (!v.is_object() || !v.contains("tools") || !v["tools"].is_array()) return false;
  return true;
}

Json config_json(const ServerConfig& c) {
  return Json{{"id", c.id},     {"name", c.name}, {"type", c.type},      {"command", c.command},
              {"args", c.args}, {"url", c.url},   {"enabled", c.enabled}};
}

ServerConfig config_from_record(const Json& s) {
  // The values follow the order of the struct's fields. Swapping two string fields there would
  // still compile but mix up the data.
  return ServerConfig{s["id"],  s["name"],   s["type"], s["command"], s["args"].get<std::vector<std::string>>(),
                      s["url"], s["enabled"]};
}

}  // namespace vexal::bridge
