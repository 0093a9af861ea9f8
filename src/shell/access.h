// The access list of the page's windows and the check made before any
// page-to-native call runs. The list is resolved from the permission manifests
// and capabilities under config/ when the program is built (tools/access_list_gen),
// compiled in as text and read once while the application context is built.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexal::ide::shell {

// What a facility's command is called on the wire: "plugin:<facility>|<command>".
inline constexpr std::string_view kFacilityCommandPrefix = "plugin:";

struct AccessEntry {
  bool local_origin = true;
  std::string remote_url_pattern;     // for a remote entry (none in this program)
  std::vector<std::string> windows;   // label globs
  std::vector<std::string> webviews;  // label globs
  std::optional<std::uint64_t> scope;
  bool operator==(const AccessEntry&) const = default;
};

struct AccessScope {
  std::vector<nlohmann::json> allow, deny;
  bool operator==(const AccessScope&) const = default;
};

struct AccessList {
  std::map<std::string, std::vector<AccessEntry>> allowed;
  std::map<std::string, std::vector<AccessEntry>> denied;
  std::map<std::uint64_t, AccessScope> command_scopes;
  std::map<std::string, AccessScope> global_scopes;
  bool has_app_manifest = false;
  bool operator==(const AccessList&) const = default;
};

// Reads the list; throws on a malformed list or a label pattern that does not compile.
AccessList parse_access_list(std::string_view json_text);
// The list in the form parse_access_list reads; parse_access_list(dump_access_list(l)) == l.
std::string dump_access_list(const AccessList& list);
// The list compiled into the program.
std::string_view builtin_access_list_json();

// Where the calling page comes from.
struct CallOrigin {
  bool local = false;
  std::string url;
};

// Local: the app's own origin (<scheme>://localhost), the development server's
// origin when one is given (development builds), or <scheme>.localhost under
// the app origin's scheme for each registered scheme.
CallOrigin classify_origin(std::string_view page_url, std::string_view app_origin,
                           std::optional<std::string_view> dev_origin = std::nullopt);

struct AccessDecision {
  bool allowed = false;
  std::string error;                 // set when refused
  std::vector<AccessEntry> entries;  // the matching grants, copied into the call
};

AccessDecision check_access(const AccessList& list, std::string_view command, std::string_view webview_label,
                            std::string_view window_label, const CallOrigin& origin);

// The command scope of the matching entries (joined) and the facility's global scope.
AccessScope command_scope(const AccessList& list, const std::vector<AccessEntry>& entries);

// "Command " + name + " not allowed by ACL" / "Command " + name + " not found".
std::string not_allowed_text(std::string_view name);
std::string not_found_text(std::string_view name);

}  // namespace vexal::ide::shell
