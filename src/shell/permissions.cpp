/*
 * Turns permission manifests and capabilities, both JSON, into one access list. resolve_config
 * reads every manifest into a map, then the capabilities, and hands both to resolve_access; the
 * map has to be complete by then, because a grant may name any manifest in it. One Resolver walks
 * the grants, follows sets down to single permissions and writes entries and scopes into the list.
 * Input that cannot be used ends in an exception, so no partial list is returned.
 */
#include "shell/permissions.h"

#include "common/json_strict.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vexal::ide::shell {
namespace {

// A missing key or a null gives an empty list; an element that is not a string throws nlohmann's
// type error, to which resolve_config adds the file's path.
std::vector<std::string> strings(const nlohmann::json& j, const char* key) {
  std::vector<std::string> out;
  if (j.contains(key))
    for (const auto& v : j.at(key)) out.push_back(v.get<std::string>());
  return out;
}

std::vector<nlohmann::json> values(const nlohmann::json& j, const char* key) {
  std::vector<nlohmann::json> out;
  if (j.contains(key))
    for (const auto& v : j.at(key)) out.push_back(v);
  return out;
}

std::string kebab(std::string s) {
  for (char& c : s)
    if (c == '_') c = '-';
  return s;
}

// Both callers have found a colon first. The last one counts because a manifest key may hold
// colons itself: "core:window:allow-hide" gives "core:window" and "allow-hide".
std::pair<std::string, std::string> split_last_colon(const std::string& id) {
  const auto colon = id.rfind(':');
  return {id.substr(0, colon), id.substr(colon + 1)};
}

class Resolver {
 public:
  Resolver(const ManifestMap& manifests, AccessList& out) : manifests_(manifests), out_(out) {}

  void grant(const Capability& cap, const Grant& g) {
    std::optional<std::uint64_t> scope;
    if (!g.scope_allow.empty() || !g.scope_deny.empty()) {
      // Made before the walk, so that the command entries this grant reaches share one scope
      // number.
      scope = next_scope_++;
      out_.command_scopes[*scope] = AccessScope{g.scope_allow, g.scope_deny};
    }
    if (g.identifier.find(':') == std::string::npos) {
      reach(cap, "__app-acl__", g.identifier, scope, 0);
    } else {
      auto [key, id] = split_last_colon(g.identifier);
      reach(cap, key, id, scope, 0);
    }
  }

 private:
  const Manifest& manifest(const std::string& key) {
    auto it = manifests_.find(key);
    if (it == manifests_.end()) throw std::invalid_argument("no permission manifest \"" + key + "\"");
    return it->second;
  }

  void reach(const Capability& cap, const std::string& key, const std::string& id, std::optional<std::uint64_t> scope,
             int depth) {
    // Sets that name each other would recurse without end. The grant itself is depth 0, so depth
    // 33 throws.
    if (depth > 32) throw std::invalid_argument("permission sets nest too deep at " + key + ":" + id);
    const Manifest& m = manifest(key);
    if (id == "*") {
      for (const auto& [permission, _] : m.permissions) reach(cap, key, permission, scope, depth + 1);
      return;
    }
    // Sets are looked up before permissions, so a set hides a permission with the same id. Without
    // a default set, "default" is an ordinary id.
    const PermissionSet* set = nullptr;
    if (id == "default" && m.default_set)
      set = &*m.default_set;
    else if (auto s = m.sets.find(id); s != m.sets.end())
      set = &s->second;
    if (set) {
      for (const auto& member : set->members) {
        // A bare member stays in the manifest of its set, whereas a bare id in a grant means the
        // app's own.
        if (member.find(':') == std::string::npos) {
          reach(cap, key, member, scope, depth + 1);
        } else {
          auto [k, i] = split_last_colon(member);
          reach(cap, k, i, scope, depth + 1);
        }
      }
      return;
    }
    auto p = m.permissions.find(id);
    if (p == m.permissions.end()) throw std::invalid_argument("no permission \"" + id + "\" in \"" + key + "\"");
    const Permission& perm = p->second;
    if (perm.allow.empty() && perm.deny.empty()) {
      AccessScope& global = out_.global_scopes[key];
      global.allow.insert(global.allow.end(), perm.scope_allow.begin(), perm.scope_allow.end());
      global.deny.insert(global.deny.end(), perm.scope_deny.begin(), perm.scope_deny.end());
      return;
    }
    // `scope` is this call's own copy, so a number taken here does not leak to sibling permissions
    // of the same set. A scope that came with the grant is kept instead.
    if ((!perm.scope_allow.empty() || !perm.scope_deny.empty()) && !scope) {
      scope = next_scope_++;
      out_.command_scopes[*scope] = AccessScope{perm.scope_allow, perm.scope_deny};
    }
    AccessEntry entry;
    entry.local_origin = true;
    entry.windows = cap.windows;
    entry.webviews = cap.webviews;
    entry.scope = scope;
    // App commands keep their bare name. For others a leading "core:" is cut, so "core:window" and
    // "minimize" end in "window|minimize" after the prefix, while a key such as "fs" stays whole.
    auto command_key = [&](const std::string& command) {
      if (key == "__app-acl__") return command;
      std::string facility = key.rfind("core:", 0) == 0 ? key.substr(5) : key;
      return std::string(kFacilityCommandPrefix) + facility + "|" + command;
    };
    for (const auto& c : perm.allow) out_.allowed[command_key(c)].push_back(entry);
    for (const auto& c : perm.deny) out_.denied[command_key(c)].push_back(entry);
  }

  const ManifestMap& manifests_;
  AccessList& out_;
  // Runs on across all grants, so no two command scopes share a number.
  std::uint64_t next_scope_ = 1;
};

std::vector<std::filesystem::path> json_files(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.is_regular_file() && e.path().extension() == ".json") out.push_back(e.path());
  // Directory order is unspecified; sorting keeps entry order and scope numbers the same from one
  // run to the next.
  std::sort(out.begin(), out.end());
  return out;
}

nlohmann::json read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) throw std::invalid_argument(path.string() + ": cannot be read");
  std::stringstream text;
  text << in.rdbuf();
  auto doc = common::json::parse_strict(text.str());
  if (!doc) throw std::invalid_argument(path.string() + ": " + doc.error);
  return std::move(*doc);
}

}  // namespace

std::string add_manifest(ManifestMap& map, const nlohmann::json& file) {
  std::string key = file.at("key").get<std::string>();
  Manifest m;
  if (file.contains("default")) m.default_set = PermissionSet{strings(file, "default")};
  // Runs before "permissions" so that an entry there can replace a generated one. "close_window"
  // gives "allow-close-window", but the command inside keeps its underscore.
  for (const auto& command : strings(file, "pairs")) {
    m.permissions["allow-" + kebab(command)] = Permission{{command}, {}, {}, {}};
    m.permissions["deny-" + kebab(command)] = Permission{{}, {command}, {}, {}};
  }
  if (file.contains("permissions")) {
    for (const auto& [id, p] : file.at("permissions").items()) {
      Permission perm{strings(p, "allow"), strings(p, "deny"), {}, {}};
      if (p.contains("scope")) {
        perm.scope_allow = values(p.at("scope"), "allow");
        perm.scope_deny = values(p.at("scope"), "deny");
      }
      m.permissions[id] = std::move(perm);
    }
  }
  if (file.contains("sets"))
    for (const auto& [id, members] : file.at("sets").items())
      m.sets[id] = PermissionSet{members.get<std::vector<std::string>>()};
  // emplace leaves an existing manifest untouched, so a repeated key is reported rather than
  // merged.
  if (!map.emplace(key, std::move(m)).second) throw std::invalid_argument("manifest \"" + key + "\" given twice");
  return key;
}

Capability parse_capability(const nlohmann::json& file) {
  Capability cap;
  cap.windows = strings(file, "windows");
  cap.webviews = strings(file, "webviews");
  // Required, unlike the label lists: at() throws when it is missing.
  for (const auto& g : file.at("permissions")) {
    if (g.is_string()) {
      cap.grants.push_back({g.get<std::string>(), {}, {}});
    } else {
      cap.grants.push_back({g.at("identifier").get<std::string>(), values(g, "allow"), values(g, "deny")});
    }
  }
  return cap;
}

AccessList resolve_access(const ManifestMap& manifests, const std::vector<Capability>& capabilities) {
  AccessList out;
  Resolver r(manifests, out);
  for (const auto& cap : capabilities)
    for (const auto& g : cap.grants) r.grant(cap, g);
  out.has_app_manifest = manifests.contains("__app-acl__");
  return out;
}

AccessList resolve_config(const std::filesystem::path& config_dir, ManifestMap* manifests) {
  ManifestMap map;
  std::vector<Capability> capabilities;
  for (const auto& file : json_files(config_dir / "permissions")) {
    // Only JSON errors need the path added here; read_file puts it in its own.
    try {
      add_manifest(map, read_file(file));
    } catch (const nlohmann::json::exception& e) {
      throw std::invalid_argument(file.string() + ": " + e.what());
    }
  }
  for (const auto& file : json_files(config_dir / "capabilities")) {
    try {
      capabilities.push_back(parse_capability(read_file(file)));
    } catch (const nlohmann::json::exception& e) {
      throw std::invalid_argument(file.string() + ": " + e.what());
    }
  }
  AccessList list = resolve_access(map, capabilities);
  if (manifests) *manifests = std::move(map);
  return list;
}

}  // namespace vexal::ide::shell
