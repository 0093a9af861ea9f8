// Permission manifests and capabilities, and their resolution into the access
// list that the command check reads. The manifests of the shell and its
// facilities, and the capability of window "main", are data (config/permissions,
// config/capabilities); the build resolves them (tools/access_list_gen) and the
// program carries the resolved list.
#pragma once

#include "shell/access.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vexal::ide::shell {

struct Permission {
  std::vector<std::string> allow, deny;  // command names
  std::vector<nlohmann::json> scope_allow, scope_deny;
};

struct PermissionSet {
  std::vector<std::string> members;  // "id" of this manifest, or "<manifest key>:<id>"
};

struct Manifest {
  std::optional<PermissionSet> default_set;
  std::map<std::string, Permission> permissions;
  std::map<std::string, PermissionSet> sets;
};

// Ordered by key; the app's own manifest is "__app-acl__".
using ManifestMap = std::map<std::string, Manifest>;

// One manifest file: {"key", "default"?, "pairs"?, "permissions"?, "sets"?}.
// Each name under "pairs" gives allow-<name> and deny-<name> ("_" written "-")
// over exactly that command; "permissions" adds or replaces permissions:
// {"allow"?, "deny"?, "scope"?: {"allow"?, "deny"?}}. Returns the key.
std::string add_manifest(ManifestMap& map, const nlohmann::json& file);

struct Grant {
  std::string identifier;  // "<manifest key>:<id>", or an app permission's bare id
  std::vector<nlohmann::json> scope_allow, scope_deny;
};

struct Capability {
  std::vector<std::string> windows, webviews;  // label patterns
  std::vector<Grant> grants;
};

// {"windows", "webviews"?, "permissions": [id | {"identifier", "allow"?, "deny"?}]}
Capability parse_capability(const nlohmann::json& file);

// The id "*" stands for every permission of its manifest, in key order ("*"
// alone: the app's own, so a new app command needs no line in the capability).
// Sets are expanded recursively (a member with a colon is split at its last
// colon); every permission reached gives one entry per command, never merged;
// scope entries given with a grant become a command scope of that grant's
// entries; a permission without commands adds its scope entries to the global
// scope of its manifest. Throws on an identifier that names nothing.
AccessList resolve_access(const ManifestMap& manifests, const std::vector<Capability>& capabilities);

// Resolves <config>/permissions/*.json over <config>/capabilities/*.json, each
// folder in file-name order. Throws std::invalid_argument naming the file at fault.
AccessList resolve_config(const std::filesystem::path& config_dir, ManifestMap* manifests = nullptr);

}  // namespace vexal::ide::shell
