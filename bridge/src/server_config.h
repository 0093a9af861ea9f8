#pragma once
// What the bridge knows of one MCP server and how it supervises them: the record the page
// adds, the bridge's own settings, and the checks of the files they are stored in.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "util.h"

namespace vexal::bridge {

struct ServerConfig {
  std::string id, name, type, command;
  std::vector<std::string> args;
  std::string url;
  bool enabled = true;
};

struct Settings {
  std::string state_dir;  // holds mcp-servers.json and mcp-tools-cache.json; empty: nothing is kept
  std::chrono::milliseconds call_timeout{600000};
  std::chrono::milliseconds init_timeout{60000};
  std::chrono::milliseconds list_timeout{30000};
  std::chrono::milliseconds add_wait{15000};
  std::chrono::milliseconds call_ready_wait{30000};
  int stop_grace_ms = 2000;
  std::chrono::milliseconds restart_base{1000};  // backoff 1, 2, 4 ... 60 times this
  std::vector<std::string> env_drop;             // variables never passed to a server (the bridge token)
};

// Validates a POST /servers body into a config (id by the page's rule); a refusal is
// common::ErrorKind::invalid, with the text the page shows.
common::Result<ServerConfig> config_from_request(const Json& body);

// The stored forms: mcp-servers.json's entries and mcp-tools-cache.json.
bool valid_servers_file(const Json& j);
bool valid_cache_file(const Json& j);
Json config_json(const ServerConfig& c);
ServerConfig config_from_record(const Json& s);  // an entry that valid_servers_file accepted

}  // namespace vexal::bridge
