// The bridge's records of MCP servers: a POST /servers body, the stored mcp-servers.json and
// mcp-tools-cache.json, the id rule and server addresses. What the checks accept can be read
// into a record, and a record writes back to an entry the check accepts.
#include "fuzz_support.h"
#include "server_config.h"

using namespace vexal;
using namespace vexal::bridge;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  const std::string id = server_id_from_name(text);
  for (char c : id)
    fuzz::expect((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-',
                 "an id keeps to its letters");
  if (auto u = parse_url(text)) fuzz::expect(u->scheme == "http" || u->scheme == "https", "an MCP address is http(s)");

  auto body = parse_json_limited(text);
  if (!body) return 0;
  auto c = config_from_request(*body);
  if (c) {
    fuzz::expect(!c->id.empty(), "an added server has an id");
    fuzz::expect(valid_servers_file(Json{{"version", 1}, {"servers", Json::array({config_json(*c)})}}),
                 "an added server is stored in a form the bridge reads back");
  } else {
    fuzz::expect(!c.error.empty() && c.kind == common::ErrorKind::invalid, "a refused server says why");
  }
  if (valid_servers_file(*body)) {
    for (const auto& s : (*body)["servers"]) {
      ServerConfig c = config_from_record(s);
      fuzz::expect(valid_servers_file(Json{{"version", 1}, {"servers", Json::array({config_json(c)})}}),
                   "a stored server writes back in the same form");
    }
  }
  (void)valid_cache_file(*body);
  return 0;
}
