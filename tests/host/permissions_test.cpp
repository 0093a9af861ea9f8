// The permission manifests and the capability of window "main" resolve into
// exactly the access list the program carries, and the app's part of it
// follows the router.
#include "shell/permissions.h"
#include "lib/router.h"
#include "shell/access.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <stdlib.h>

namespace {

namespace fs = std::filesystem;
using namespace vexal::ide::shell;

struct Loaded {
  ManifestMap manifests;
  AccessList resolved;
};

const Loaded& loaded() {
  static const Loaded l = [] {
    Loaded out;
    out.resolved = resolve_config(VEXAL_CONFIG_DIR, &out.manifests);
    return out;
  }();
  return l;
}

TEST(Manifests, ResolveIntoTheListTheBuildCompiledIn) {
  const AccessList builtin = parse_access_list(builtin_access_list_json());
  const AccessList& got = loaded().resolved;
  // Key by key first, so a difference names its key.
  std::vector<std::string> only_resolved, only_builtin;
  for (const auto& [k, _] : got.allowed)
    if (!builtin.allowed.contains(k)) only_resolved.push_back(k);
  for (const auto& [k, _] : builtin.allowed)
    if (!got.allowed.contains(k)) only_builtin.push_back(k);
  EXPECT_EQ(only_resolved, std::vector<std::string>{});
  EXPECT_EQ(only_builtin, std::vector<std::string>{});
  EXPECT_TRUE(got == builtin);
  EXPECT_TRUE(got.denied.empty());
  EXPECT_TRUE(got.has_app_manifest);
}

// The app's part of the list follows the router: a command is reachable by the
// page exactly when it is routed, through one permission of the app's manifest.
TEST(Manifests, EveryRoutedCommandIsGrantedAndEveryGrantedAppCommandIsRouted) {
  const AccessList& got = loaded().resolved;
  std::vector<std::string> granted;
  for (const auto& [k, entries] : got.allowed) {
    if (k.starts_with("plugin:")) continue;
    granted.push_back(k);
    EXPECT_EQ(entries.size(), 1u) << k;
    for (const auto& e : entries) EXPECT_EQ(e.windows, std::vector<std::string>{"main"}) << k;
  }
  EXPECT_EQ(granted, vexal::ide::app_command_names());

  const Manifest& app = loaded().manifests.at("__app-acl__");
  EXPECT_EQ(app.permissions.size(), vexal::ide::app_command_names().size());
  for (const auto& [id, p] : app.permissions) {
    ASSERT_EQ(p.allow.size(), 1u) << id;
    std::string kebab = p.allow[0];
    for (char& c : kebab)
      if (c == '_') c = '-';
    EXPECT_EQ(id, "allow-" + kebab);
    EXPECT_TRUE(p.deny.empty() && p.scope_allow.empty() && p.scope_deny.empty()) << id;
  }
}

TEST(AccessListText, ReadsBackAsWritten) {
  AccessList l;
  AccessEntry local{true, "", {"main", "m?in"}, {}, std::nullopt};
  AccessEntry remote{false, "https://*.example.com/*", {}, {"view-[ab]"}, 7u};
  l.allowed["plan"] = {local, local};
  l.allowed["plugin:fs|read"] = {remote};
  l.denied["plugin:fs|remove"] = {local};
  l.command_scopes[7] = AccessScope{{nlohmann::json{{"path", "$HOME/**"}}}, {nlohmann::json("x")}};
  l.global_scopes["fs"] = AccessScope{{}, {nlohmann::json{{"path", "/etc"}}}};
  l.has_app_manifest = true;
  for (const AccessList* list : {static_cast<const AccessList*>(&l), &loaded().resolved})
    EXPECT_TRUE(parse_access_list(dump_access_list(*list)) == *list);
  EXPECT_TRUE(parse_access_list(dump_access_list(AccessList{})) == AccessList{});
}

// Window and web view labels are matched as globs; a bracket that does not
// close, or a closing one that opens nothing, is refused as the list is read.
TEST(AccessListText, LabelGlobs) {
  const auto list_with = [](const std::string& glob, const char* field) {
    const nlohmann::json entry = {{"origin", "local"}, {field, {glob}}};
    return parse_access_list(nlohmann::json{{"allowed", {{"plan", {entry}}}}, {"hasAppManifest", true}}.dump());
  };
  struct Match {
    const char* glob;
    const char* label;
    bool matches;
  };
  const CallOrigin local{true, "vexal://localhost/"};
  for (const std::string field : {"windows", "webviews"})
    for (const Match& m :
         {Match{"main", "main", true}, Match{"main", "main2", false}, Match{"m?i[nN]", "maiN", true},
          Match{"m?i[nN]", "mai", false}, Match{"view-*", "view-2", true}, Match{"[]]x", "]x", true}}) {
      const bool window = field == "windows";
      const AccessDecision d = check_access(list_with(m.glob, field.c_str()), "plan", window ? "none" : m.label,
                                            window ? m.label : "none", local);
      EXPECT_EQ(d.allowed, m.matches) << field << ' ' << m.glob << ' ' << m.label;
    }
  for (const auto& [glob, says] : {std::pair{"view-[ab", "unclosed ["}, {"view-a]", "stray ]"}, {"[]", "unclosed ["}}) {
    try {
      list_with(glob, "windows");
      ADD_FAILURE() << glob << ": no error";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), "invalid label pattern \"" + std::string(glob) + "\": " + says);
    }
  }
}

TEST(Manifests, TheCasesThatShapeTheList) {
  const AccessList& got = loaded().resolved;
  // Reached twice: through core:default and core:window:default; shell's default and allow-open.
  EXPECT_EQ(got.allowed.at("plugin:window|title").size(), 2u);
  EXPECT_EQ(got.allowed.at("plugin:shell|open").size(), 2u);
  EXPECT_EQ(got.allowed.at("plugin:window|close").size(), 1u);
  EXPECT_EQ(got.allowed.at("plugin:dialog|open").size(), 1u);
  // core:path:default is split at its last colon and reaches the path module.
  EXPECT_TRUE(got.allowed.contains("plugin:path|resolve_directory"));
  // The fs default set names two path-scope permissions as commands, and adds no path.
  EXPECT_TRUE(got.allowed.contains("plugin:fs|scope-app-index"));
  EXPECT_TRUE(got.allowed.contains("plugin:fs|scope-app-recursive"));
  ASSERT_TRUE(got.global_scopes.contains("fs"));
  EXPECT_TRUE(got.global_scopes.at("fs").allow.empty());
  EXPECT_TRUE(got.global_scopes.at("fs").deny.empty());
  // Only spawn carries a scope: the bridge as a sidecar.
  ASSERT_EQ(got.command_scopes.size(), 1u);
  EXPECT_EQ(got.command_scopes.at(1).allow.at(0),
            (nlohmann::json{{"name", "binaries/vexal-mcp-bridge"}, {"sidecar", true}}));
  for (const auto& [k, e] : got.allowed)
    for (const auto& entry : e) EXPECT_EQ(entry.scope.has_value(), k == "plugin:shell|spawn") << k;
  // Commands of a manifest that no grant reaches have no entry.
  for (const char* k : {"plugin:window|set_size", "plugin:window|hide", "plugin:fs|remove", "plugin:shell|execute"})
    EXPECT_FALSE(got.allowed.contains(k)) << k;
}

TEST(Manifests, HoldWhatTheirComponentsDeclare) {
  const ManifestMap& m = loaded().manifests;
  ASSERT_EQ(m.size(), 15u);
  struct Count {
    const char* key;
    size_t permissions, sets;
  };
  // The components whose every permission is known.
  for (const Count& c :
       {Count{"core", 0, 0}, Count{"core:event", 8, 0}, Count{"core:image", 10, 0}, Count{"core:menu", 44, 0},
        Count{"core:path", 16, 0}, Count{"core:resources", 2, 0}, Count{"core:tray", 24, 0}, Count{"deep-link", 8, 0},
        Count{"dialog", 10, 0}, Count{"fs", 140, 151}, Count{"shell", 10, 0}}) {
    EXPECT_EQ(m.at(c.key).permissions.size(), c.permissions) << c.key;
    EXPECT_EQ(m.at(c.key).sets.size(), c.sets) << c.key;
  }
  EXPECT_FALSE(m.at("__app-acl__").default_set);
  EXPECT_TRUE(m.at("__app-acl__").sets.empty());
  const auto& fs_m = m.at("fs");
  EXPECT_EQ(fs_m.permissions.at("allow-write-file").allow, (std::vector<std::string>{"write_file", "open", "write"}));
  EXPECT_EQ(fs_m.permissions.at("deny-write-file").deny, std::vector<std::string>{"write_file"});
  EXPECT_EQ(fs_m.permissions.at("scope-app").scope_allow.size(), 10u);
  EXPECT_EQ(fs_m.permissions.at("scope-app-index").scope_allow.size(), 5u);
  EXPECT_EQ(fs_m.permissions.at("scope-home-recursive").scope_allow,
            (std::vector<nlohmann::json>{{{"path", "$HOME"}}, {{"path", "$HOME/**"}}}));
  EXPECT_EQ(fs_m.sets.at("allow-download-meta").members,
            (std::vector<std::string>{"read-meta", "scope-download-index"}));
  for (const char* id : {"allow-ask", "allow-confirm", "allow-message"})
    EXPECT_EQ(m.at("dialog").permissions.at(id).allow, std::vector<std::string>{"message"}) << id;
}

TEST(Manifests, AnIdentifierThatNamesNothingIsAnError) {
  ManifestMap m = loaded().manifests;
  Capability cap;
  cap.windows = {"main"};
  cap.grants = {{"fs:allow-everything", {}, {}}};
  EXPECT_THROW(resolve_access(m, {cap}), std::invalid_argument);
  cap.grants = {{"nothing:default", {}, {}}};
  EXPECT_THROW(resolve_access(m, {cap}), std::invalid_argument);
}

// "*" grants every permission of its manifest; alone it means the app's.
TEST(Manifests, AStarGrantsEveryPermissionOfItsManifest) {
  ManifestMap m;
  add_manifest(m, nlohmann::json::parse(R"({"key": "__app-acl__", "permissions": {
      "allow-a": {"allow": ["a"]}, "allow-b": {"allow": ["b"]}, "deny-c": {"deny": ["c"]}}})"));
  add_manifest(m, nlohmann::json::parse(R"({"key": "core:window", "pairs": ["close"]})"));
  Capability cap;
  cap.windows = {"main"};
  cap.grants = {{"*", {}, {}}};
  AccessList got = resolve_access(m, {cap});
  EXPECT_EQ(got.allowed.size(), 2u);
  EXPECT_TRUE(got.allowed.contains("a") && got.allowed.contains("b"));
  EXPECT_EQ(got.denied.size(), 1u);
  EXPECT_TRUE(got.denied.contains("c"));
  cap.grants = {{"core:window:*", {}, {}}};
  got = resolve_access(m, {cap});
  EXPECT_EQ(got.allowed.size(), 1u);
  EXPECT_TRUE(got.allowed.contains("plugin:window|close"));
  EXPECT_TRUE(got.denied.contains("plugin:window|close"));
}

// A broken config folder stops the build with the file at fault named.
TEST(Manifests, ABrokenConfigFileIsNamed) {
  struct Case {
    const char* name;
    const char* manifest;    // config/permissions/m.json
    const char* capability;  // config/capabilities/c.json
    const char* file;        // the file the error names
    const char* says;
  };
  const char* good_manifest = R"({"key": "__app-acl__", "permissions": {"allow-a": {"allow": ["a"]}}})";
  const char* good_capability = R"({"windows": ["main"], "permissions": ["*"]})";
  for (const Case& c : {
           Case{"trailing text", R"({"key": "x"} x)", good_capability, "m.json", "trailing"},
           Case{"not JSON", "{", good_capability, "m.json", "m.json"},
           Case{"no key", R"({"permissions": {}})", good_capability, "m.json", "key"},
           Case{"no permissions", good_manifest, R"({"windows": ["main"]})", "c.json", "permissions"},
       }) {
    char tmpl[] = "/tmp/vexal-permissions-XXXXXX";
    const fs::path dir = mkdtemp(tmpl);
    fs::create_directories(dir / "permissions");
    fs::create_directories(dir / "capabilities");
    std::ofstream(dir / "permissions" / "m.json") << c.manifest;
    std::ofstream(dir / "capabilities" / "c.json") << c.capability;
    try {
      resolve_config(dir);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const std::invalid_argument& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find(c.file), std::string::npos) << c.name << ": " << what;
      EXPECT_NE(what.find(c.says), std::string::npos) << c.name << ": " << what;
    }
    fs::remove_all(dir);
  }
  // A grant that names nothing is an error too (not of one file: of the grant).
  char tmpl[] = "/tmp/vexal-permissions-XXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  fs::create_directories(dir / "permissions");
  fs::create_directories(dir / "capabilities");
  std::ofstream(dir / "permissions" / "m.json") << good_manifest;
  std::ofstream(dir / "capabilities" / "c.json") << R"({"windows": ["main"], "permissions": ["allow-b"]})";
  EXPECT_THROW(resolve_config(dir), std::invalid_argument);
  fs::remove_all(dir);
}

}  // namespace
