/*
 * Builds the service's Settings and reads the files that they can name. One table of flags drives
 * everything: each entry carries its name, its help text and a setter, so parsing, environment
 * lookup and the help output work from the same list. parse_settings starts from the struct's
 * defaults, applies the environment, then the arguments, and last calls finish_settings, which
 * derives the values still empty from the ones already settled. The loaders below stand apart from
 * that path: they take a file name and throw when the content can't be used. Errors in options
 * surface as std::invalid_argument, and errors in files mostly as std::runtime_error or the JSON
 * parser's own exceptions.
 */
#include "config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>

#include "common/client_address.h"

namespace vexal::backend {
namespace {

// The setter gets the raw text and does its own checking, throwing when the value is bad. A
// boolean flag may stand alone on the command line, in which case its setter receives an empty
// string.
struct Flag {
  const char* name;
  std::string help;
  std::function<void(Settings&, const std::string&)> set;
  bool boolean = false;
};

// Both bounds are inclusive. The comparison is made on the long, before narrowing, so a large
// number can't wrap into the range.
int to_int(const std::string& name, const std::string& v, int lo, int hi) {
  try {
    size_t pos = 0;
    long n = std::stol(v, &pos);
    // pos is where stol stopped reading: for "12ab" it is 2 while the size is 4, so trailing text
    // is refused instead of ignored. This throw only jumps to the catch below, which gives the
    // same message for text, overflow and range errors.
    if (pos != v.size() || n < lo || n > hi) throw std::out_of_range("");
    return static_cast<int>(n);
  } catch (...) {
    throw std::invalid_argument("--" + name + " needs a whole number from " + std::to_string(lo) + " to " +
                                std::to_string(hi));
  }
}

// Empty counts as true because a bare "--request-log" arrives here without a value. Any text
// outside this list, such as "0" or "TRUE", means false and raises no error.
bool to_bool(const std::string& v) { return v.empty() || v == "1" || v == "true" || v == "yes" || v == "on"; }

// Built once, on the first call, and kept for the life of the process, so parse_settings can hold
// a pointer to an entry.
const std::vector<Flag>& flags() {
  static const std::vector<Flag> f = {
      {"listen", "HOST:PORT to listen on (default 127.0.0.1:" + std::to_string(common::ports::kBackend) + ")",
       [](Settings& s, const std::string& v) {
         // The last colon splits host from port, because an IPv6 host has colons of its own:
         // "[::1]:9000" gives "[::1]" and "9000".
         auto colon = v.rfind(':');
         if (colon == std::string::npos) throw std::invalid_argument("--listen needs HOST:PORT");
         s.listen_host = v.substr(0, colon);
         // The brackets belong to the HOST:PORT notation only, so listen_host keeps the bare
         // "::1"; finish_settings puts them back when it builds a URL.
         if (s.listen_host.size() > 2 && s.listen_host.front() == '[')
           s.listen_host = s.listen_host.substr(1, s.listen_host.size() - 2);
         s.port = to_int("listen", v.substr(colon + 1), 0, 65535);
       }},
      {"db",
       "the database: an SQLite file, or postgres://USER@HOST/DB for PostgreSQL that several nodes share "
       "(its password best in ~/.pgpass or PGPASSWORD; never logged)",
       [](Settings& s, const std::string& v) { s.db_path = v; }},
      {"data-key-file",
       "32-byte key that seals two-factor secrets (made 0600 when missing); with PostgreSQL the same file on every "
       "node, and required",
       [](Settings& s, const std::string& v) { s.data_key_file = v; }},
      {"db-pool", "database connections of this node (SQLite: read connections; default 16)",
       [](Settings& s, const std::string& v) { s.db_pool = to_int("db-pool", v, 1, 1000); }},
      {"db-timeout-ms",
       "longest a database statement may run, or wait for a lock or a free connection, before the request "
       "fails with 503 (default 5000)",
       [](Settings& s, const std::string& v) { s.db_timeout_ms = to_int("db-timeout-ms", v, 100, 600000); }},
      {"cors-origin", "page origin allowed by CORS, comma-separated (default vexal://localhost)",
       [](Settings& s, const std::string& v) {
         // A given list replaces the default origin, or the one from the environment, instead of
         // adding to it. Blank items are dropped, so "a, ,b" yields two origins.
         s.cors_origins.clear();
         std::stringstream ss(v);
         std::string o;
         while (std::getline(ss, o, ','))
           if (!trim_ascii(o).empty()) s.cors_origins.push_back(trim_ascii(o));
       }},
      {"public-origin", "origin under which the page reaches this service (defaultOrigin)",
       [](Settings& s, const std::string& v) { s.public_origin = v; }},
      {"web-origin", "origin that receives /api/auth/google/callback (default: public origin)",
       [](Settings& s, const std::string& v) { s.web_origin = v; }},
      {"node-id", "id of this node in the directory and in /api/health",
       [](Settings& s, const std::string& v) { s.node_id = v; }},
      {"region", "region code of this node (default na)", [](Settings& s, const std::string& v) { s.region = v; }},
      {"models", "models.json: the model list", [](Settings& s, const std::string& v) { s.models_file = v; }},
      {"nodes", "nodes.json: the public node directory", [](Settings& s, const std::string& v) { s.nodes_file = v; }},
      {"upstream-url", "OpenAI-compatible provider base URL (none: built-in offline model)",
       [](Settings& s, const std::string& v) { s.upstream_url = v; }},
      {"upstream-key-file", "file holding the provider's API key",
       [](Settings& s, const std::string& v) { s.upstream_key_file = v; }},
      {"google-client-id", "OAuth client id of the browser sign-in",
       [](Settings& s, const std::string& v) { s.google_client_id = v; }},
      {"google-client-secret-file", "file holding the OAuth client secret",
       [](Settings& s, const std::string& v) { s.google_client_secret_file = v; }},
      {"google-token-url",
       "token endpoint of the identity provider (default Google's; with --dev-identity-provider this server's)",
       [](Settings& s, const std::string& v) { s.google_token_url = v; }},
      {"dev-identity-provider", "serve a development identity provider under /dev/oauth (loopback only)",
       [](Settings& s, const std::string& v) { s.dev_identity_provider = to_bool(v); }, true},
      {"open-registration",
       "let anyone make a free account on the /register page (default: the administrator's "
       "command only)",
       [](Settings& s, const std::string& v) { s.open_registration = to_bool(v); }, true},
      {"threads", "workers for requests other than chat streams (default 64)",
       [](Settings& s, const std::string& v) { s.threads = to_int("threads", v, 2, 4096); }},
      {"max-streams", "chat streams open at once across accounts, each on a worker of its own (default 64)",
       [](Settings& s, const std::string& v) { s.max_streams = to_int("max-streams", v, 1, 4096); }},
      {"offline-delay-ms", "pause between the offline model's events (default 15)",
       [](Settings& s, const std::string& v) { s.offline_delay_ms = to_int("offline-delay-ms", v, 0, 60000); }},
      {"offline-slow-ms", "pause between the chunks of the offline 'slow' answer (default 1000)",
       [](Settings& s, const std::string& v) { s.offline_slow_ms = to_int("offline-slow-ms", v, 0, 60000); }},
      {"max-streams-per-user",
       "chat streams one account may hold open at once, across the nodes of one database (default 4)",
       [](Settings& s, const std::string& v) {
         s.max_streams_per_user = to_int("max-streams-per-user", v, 1, 100000);
       }},
      {"max-connections", "connections open at once; past them idle or half-sent ones make room (default 4096)",
       [](Settings& s, const std::string& v) { s.max_connections = to_int("max-connections", v, 16, 1000000); }},
      {"max-connections-per-address", "connections one client address may hold open (default 256)",
       [](Settings& s, const std::string& v) {
         s.max_connections_per_address = to_int("max-connections-per-address", v, 1, 1000000);
       }},
      {"max-request-memory",
       "MiB that requests may hold at once: their heads and bodies as they arrive, and each body on a "
       "worker at its declared size (default 256)",
       [](Settings& s, const std::string& v) {
         // The upper bound is in MiB: 1 << 20 of them are 2^40 bytes, more than a 32-bit int can
         // hold, so a conversion to bytes needs a 64-bit type.
         s.max_request_memory_mib = to_int("max-request-memory", v, 8, 1 << 20);
       }},
      {"max-request-memory-per-address", "MiB of that one client address may hold (default 64)",
       [](Settings& s, const std::string& v) {
         s.max_request_memory_per_address_mib = to_int("max-request-memory-per-address", v, 1, 1 << 20);
       }},
      {"trusted-proxies",
       "reverse proxies whose X-Forwarded-For names the client, comma-separated addresses and ranges "
       "(e.g. 127.0.0.1,10.0.0.0/8; default none): the per-address limits then count that client",
       [](Settings& s, const std::string& v) {
         // Parsed here only to reject a bad list while the options are read; the result is dropped
         // and the text itself is stored.
         if (auto r = common::http::AddressRanges::parse(v); !r)
           throw std::invalid_argument("--trusted-proxies: " + r.error);
         s.trusted_proxies = v;
       }},
      {"login-rate-limit", "failed sign-ins per account at one address per window (default 10)",
       [](Settings& s, const std::string& v) { s.login_rate_limit = to_int("login-rate-limit", v, 1, 1000000); }},
      {"login-address-limit",
       "failed sign-ins from one address across accounts per window (default 100); accounts that signed in from "
       "it stay open",
       [](Settings& s, const std::string& v) { s.login_address_limit = to_int("login-address-limit", v, 1, 1000000); }},
      {"login-account-limit",
       "failed sign-ins of one account across addresses per window (default 30); an address the account "
       "signed in from stays open to it",
       [](Settings& s, const std::string& v) { s.login_account_limit = to_int("login-account-limit", v, 1, 1000000); }},
      {"login-rate-window", "seconds of the sign-in rate window (default 600)",
       [](Settings& s, const std::string& v) { s.login_rate_window_s = to_int("login-rate-window", v, 1, 86400); }},
      {"request-log", "log one line per request to standard error (method, path, status; off by default)",
       [](Settings& s, const std::string& v) { s.log_requests = to_bool(v); }, true},
      {"health-interval", "seconds between health checks of the listed nodes (default 60)",
       [](Settings& s, const std::string& v) { s.health_interval_s = to_int("health-interval", v, 1, 86400); }},
  };
  return f;
}

// Maps a flag to its variable: "db-pool" becomes VEXAL_BACKEND_DB_POOL.
std::string env_name(const char* flag) {
  std::string n = "VEXAL_BACKEND_";
  for (const char* p = flag; *p; ++p) n += *p == '-' ? '_' : static_cast<char>(std::toupper(*p));
  return n;
}

}  // namespace

// Later assignments win: an argument overrides the environment, and a flag given twice keeps its
// last value, since each setter overwrites the field.
Settings parse_settings(const std::vector<std::string>& args) {
  Settings s;
  for (auto& f : flags()) {
    // A variable that is set but empty is treated as unset, so it can't switch on a boolean flag,
    // for which an empty value would mean true. A bad value in the environment throws just as a
    // bad argument does, and the message names the flag.
    if (const char* e = std::getenv(env_name(f.name).c_str()); e && *e) f.set(s, e);
  }
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.rfind("--", 0) != 0) throw std::invalid_argument("unexpected argument: " + a);
    std::string name = a.substr(2), value;
    bool has_value = false;
    // Only the first '=' separates name from value, so a value may contain more of them, as a
    // database URL with parameters does.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      // Tracked apart from the value so that "--db=" counts as an explicit empty value and doesn't
      // swallow the next argument.
      has_value = true;
    }
    const Flag* flag = nullptr;
    for (auto& f : flags())
      if (name == f.name) flag = &f;
    if (!flag) throw std::invalid_argument("unknown option --" + name + " (see --help)");
    // A boolean flag never takes the following argument: "--request-log 0" fails on the stray "0",
    // while "--request-log=0" turns it off.
    if (!has_value && !flag->boolean) {
      if (i + 1 >= args.size()) throw std::invalid_argument("--" + name + " needs a value");
      // Advancing i consumes the value, so the loop doesn't read it again as an option. It is
      // taken as it is, even when it begins with "--".
      value = args[++i];
    }
    flag->set(s, value);
  }
  // Must come last: the derived defaults depend on the final database path, address and port.
  finish_settings(s);
  return s;
}

// The order of the steps matters: the key file is named after the database path, and web_origin
// copies public_origin. Fields that already hold a value are kept, apart from trailing slashes on
// the two origins.
void finish_settings(Settings& s) {
  // With HOME=/home/u and no XDG_DATA_HOME this gives
  // /home/u/.local/share/vexal-backend/backend.db. With neither variable set, the path is relative
  // to the working directory.
  if (s.db_path.empty()) {
    std::string base;
    if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x)
      base = x;
    else if (const char* h = std::getenv("HOME"); h && *h)
      base = std::string(h) + "/.local/share";
    else
      base = ".";
    s.db_path = base + "/vexal-backend/backend.db";
  }
  if (s.data_key_file.empty()) {
    // Every node must unseal what any node sealed: a key made here would differ from the others'.
    if (is_postgres_url(s.db_path))
      throw std::invalid_argument(
          "--data-key-file is required with a PostgreSQL database: give every node a copy of the same key file");
    // For a database at /data/backend.db the key is /data/backend.db.key, so the two must be moved
    // or backed up together: values sealed under one key can't be opened with another.
    s.data_key_file = s.db_path + ".key";
  }
  if (s.public_origin.empty()) {
    std::string host = s.listen_host == "0.0.0.0" || s.listen_host.empty() ? "127.0.0.1" : s.listen_host;
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    s.public_origin = "http://" + host + ":" + std::to_string(s.port);
  }
  while (!s.public_origin.empty() && s.public_origin.back() == '/') s.public_origin.pop_back();
  // Taken after the trailing slashes of public_origin are gone, so the two are equal when no web
  // origin is given.
  if (s.web_origin.empty()) s.web_origin = s.public_origin;
  while (!s.web_origin.empty() && s.web_origin.back() == '/') s.web_origin.pop_back();
  // Gives the development provider a client id to work with; a configured id is left alone.
  if (s.dev_identity_provider && s.google_client_id.empty()) s.google_client_id = "vexal-dev-client";
}

// Carries over just the database settings, so the store does not depend on the whole Settings
// struct. Other fields of StoreOptions keep their own defaults.
StoreOptions store_options(const Settings& s) {
  StoreOptions o;
  o.location = s.db_path;
  o.pool_size = s.db_pool;
  o.statement_timeout_ms = s.db_timeout_ms;
  return o;
}

// The " V" marks the flags that need a value; boolean flags are listed without it.
std::string settings_help() {
  std::string out = "Options of `vexal-backend serve` (each also as VEXAL_BACKEND_<NAME>):\n";
  for (auto& f : flags()) out += "  --" + std::string(f.name) + (f.boolean ? "" : " V") + "\n      " + f.help + "\n";
  return out;
}

// The initialisers are positional and follow the field order of ModelConfig, so a field inserted
// there shifts the values here. upstream_model stays empty since these entries use the offline
// provider.
std::vector<ModelConfig> default_models() {
  std::vector<ModelConfig> m(3);
  m[0] = {"tevo-1.5", "Tevo 1.5", "Fast & versatile model for coding and reasoning", "Default", false, "offline", "",
          false,      {}};
  m[1] = {"tevo-2.0", "Tevo 2.0", "Deep reasoning & state-of-the-art code generation", "Pro", false, "offline", "",
          true,       {}};
  m[2] = {"tevo-1.0", "Tevo 1.0", "Lightweight & responsive assistant", std::nullopt, false, "offline", "", false, {}};
  return m;
}

// Reads the bytes unchanged, with no newline conversion or trimming, so a trailing newline in the
// file is part of the result. An empty file gives an empty string.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Accepts either a bare array or an object with a "models" array. Only "id" is required; one bad
// entry makes the whole load fail, so no partial list is returned.
std::vector<ModelConfig> load_models(const std::string& file) {
  Json j = Json::parse(read_file(file));
  const Json& list = j.is_object() ? j.at("models") : j;
  std::vector<ModelConfig> out;
  for (auto& e : list) {
    ModelConfig m;
    m.id = e.at("id").get<std::string>();
    m.display_name = e.value("displayName", m.id);
    m.description = e.value("description", "");
    // The key must be tested before indexing, because operator[] on a const JSON object requires
    // it to exist. A badge of null or another type is treated as no badge.
    if (e.contains("badge") && e["badge"].is_string()) m.badge = e["badge"].get<std::string>();
    m.maintenance = e.value("isMaintenance", false);
    m.provider = e.value("provider", "offline");
    // A misspelt provider stops the load here with the model's name in the message.
    if (m.provider != "offline" && m.provider != "upstream")
      throw std::runtime_error("model " + m.id + ": provider must be \"offline\" or \"upstream\"");
    // Without "upstreamModel" the provider is assumed to know the model by the same id.
    m.upstream_model = e.value("upstreamModel", m.id);
    m.reasoning = e.value("reasoning", false);
    if (e.contains("aliases")) m.aliases = e["aliases"].get<std::vector<std::string>>();
    out.push_back(std::move(m));
  }
  // Unlike the node list, which may be empty, at least one model is required.
  if (out.empty()) throw std::runtime_error(file + ": the model list is empty");
  return out;
}

// Takes the same two shapes as the model file, with the key "nodes". Only "url" is required, and
// it doubles as the id when none is given.
std::vector<NodeConfig> load_nodes(const std::string& file) {
  Json j = Json::parse(read_file(file));
  const Json& list = j.is_object() ? j.at("nodes") : j;
  std::vector<NodeConfig> out;
  for (auto& e : list) {
    NodeConfig n;
    n.url = e.at("url").get<std::string>();
    n.id = e.value("id", n.url);
    n.region = e.value("region", "na");
    n.label = e.value("label", "");
    out.push_back(std::move(n));
  }
  return out;
}

// A name not matched here, including an empty one, gets the Free limits, so an unknown plan never
// widens an account's allowance. The comparison is case-sensitive: "Pro" is not "pro". The
// initialisers are label, five-hour limit, weekly limit and admin.
PlanConfig plan_config(const std::string& plan) {
  if (plan == "team" || plan == "admin" || plan == "enterprise")
    return {"Enterprise", std::nullopt, std::nullopt, true};
  if (plan == "pro") return {"Pro", 1000000, 6000000, false};
  return {"Free", 150000, 600000, false};
}

// Returns the existing key or makes a new random one. An existing file is never rewritten, since
// replacing the key would make everything sealed under it unreadable.
std::string load_or_create_key(const std::string& path, size_t length) {
  std::filesystem::path p(path);
  // A bare file name has no parent, and there is then no directory to create.
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  // O_NOFOLLOW refuses a path whose last component is a symbolic link, here and at the creation
  // below.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    // One byte more than needed is requested so that an overlong file shows: for a length of 32, a
    // 33-byte file returns 33 and is refused instead of being cut short.
    std::string key(length + 1, '\0');
    ssize_t n = ::read(fd, key.data(), key.size());
    ::close(fd);
    if (n != static_cast<ssize_t>(length))
      throw std::runtime_error(path + " must hold exactly " + std::to_string(length) + " bytes");
    key.resize(length);
    return key;
  }
  // Only a missing file leads to a new key. A permission error or a link must stop here, because a
  // key may exist that just can't be read.
  if (errno != ENOENT) throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
  std::string key = random_bytes(length);
  // O_EXCL makes creation fail if another process made the file after the first open, so two
  // starting processes can't end up with different keys. Mode 0600 applies from the moment the
  // file exists.
  fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot create " + path + ": " + std::strerror(errno));
  // The key is returned only once fsync has succeeded; otherwise data could be sealed under a key
  // that a crash then loses.
  bool ok = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok) throw std::runtime_error("cannot write " + path);
  return key;
}

}  // namespace vexal::backend
