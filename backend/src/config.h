// Settings of the service: flags, else VEXAL_BACKEND_* environment variables, else defaults.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/ports.h"
#include "store.h"
#include "util.h"

namespace vexal::backend {

struct ModelConfig {
  std::string id, display_name, description;
  std::optional<std::string> badge;
  bool maintenance = false;
  std::string provider = "offline";  // "offline" or "upstream"
  std::string upstream_model;
  bool reasoning = false;
  std::vector<std::string> aliases;
};

struct NodeConfig {
  std::string id, url, region, label;
};

struct PlanConfig {
  std::string label;
  std::optional<int64_t> five_hour, weekly;  // none: unlimited
  bool admin = false;
};

struct Settings {
  std::string listen_host = "127.0.0.1";
  int port = common::ports::kBackend;
  std::string db_path;        // an SQLite file or a postgres:// URL; default: $XDG_DATA_HOME/vexal-backend/backend.db
  std::string data_key_file;  // default: beside an SQLite database, "<db>.key"; given for PostgreSQL
  int db_pool = 16;           // database connections (SQLite: read connections)
  int db_timeout_ms = 5000;   // longest a database statement may run or wait
  std::vector<std::string> cors_origins{"vexal://localhost"};
  std::string public_origin;  // the default origin the page talks to; default http://<listen>
  std::string web_origin;     // where the identity provider sends the browser back; default public_origin
  std::string node_id = "local";
  std::string region = "na";
  std::string models_file, nodes_file;
  std::string upstream_url, upstream_key_file;
  std::string google_client_id, google_client_secret_file;
  std::string google_token_url;  // default: Google's, or this server's /dev/oauth/token with the development provider
  bool dev_identity_provider = false;
  bool open_registration = false;  // /register lets anyone make a free account
  int threads = 64;
  int offline_delay_ms = 15;   // pause between offline content events
  int offline_slow_ms = 1000;  // pause between the chunks of the "slow" command
  int max_streams = 64;        // chat streams open at once, each on a worker of its own
  int max_streams_per_user = 4;
  int max_connections = 4096;  // open at once; past them idle or half-sent ones make room
  int max_connections_per_address = 256;
  int max_request_memory_mib = 256;  // bytes of requests held at once (heads and declared bodies)
  int max_request_memory_per_address_mib = 64;
  std::string trusted_proxies;    // addresses and ranges whose X-Forwarded-For names the client
  int login_rate_limit = 10;      // failed sign-ins per account at one address, per window
  int login_address_limit = 100;  // failed sign-ins from one address across accounts, per window
  int login_account_limit = 30;   // failed sign-ins of one account across addresses, per window
  int login_rate_window_s = 600;
  int health_interval_s = 60;
  bool fast_password_hash = false;  // tests only: the minimum Argon2id cost
  bool log_requests = false;        // one line per request on standard error
  int keepalive_ms = 15000;         // a comment line while the model is silent
};

// Parses `serve` flags; throws std::invalid_argument with a message for the user.
Settings parse_settings(const std::vector<std::string>& args);
void finish_settings(Settings& s);  // fills derived defaults; throws std::invalid_argument
StoreOptions store_options(const Settings& s);
std::string settings_help();

std::vector<ModelConfig> default_models();
std::vector<ModelConfig> load_models(const std::string& file);  // throws on a bad file
std::vector<NodeConfig> load_nodes(const std::string& file);
PlanConfig plan_config(const std::string& plan);

std::string read_file(const std::string& path);                          // throws
std::string load_or_create_key(const std::string& path, size_t length);  // 0600, made when missing

}  // namespace vexal::backend
