// The permission manifests and the capability of window "main" resolve into
// exactly the access list the program carries.
#include "shell/permissions.h"
#include "shell/access.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using namespace vexal::shell;

nlohmann::json read_json(const fs::path& p) {
  std::ifstream in(p);
  return nlohmann::json::parse(in);
}

struct Loaded {
  ManifestMap manifests;
  AccessList resolved;
};

const Loaded& loaded() {
  static const Loaded l = [] {
    Loaded out;
    for (const auto& e : fs::directory_iterator(fs::path(VEXAL_CONFIG_DIR) / "permissions"))
      if (e.path().extension() == ".json") add_manifest(out.manifests, read_json(e.path()));
    out.resolved = resolve_access(
        out.manifests, {parse_capability(read_json(fs::path(VEXAL_CONFIG_DIR) / "capabilities" / "main.json"))});
    return out;
  }();
  return l;
}

TEST(Manifests, ResolveIntoExactlyTheAccessListOfTheProgram) {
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
  for (const auto& [k, entries] : builtin.allowed) {
    if (got.allowed.contains(k)) {
      EXPECT_EQ(got.allowed.at(k), entries) << k;
    }
  }
  EXPECT_TRUE(got == builtin);

  size_t entries = 0, doubled = 0;
  for (const auto& [k, e] : got.allowed) {
    entries += e.size();
    doubled += e.size() == 2;
  }
  EXPECT_EQ(got.allowed.size(), 133u);
  EXPECT_EQ(entries, 162u);
  EXPECT_EQ(doubled, 29u);
  EXPECT_TRUE(got.denied.empty());
  EXPECT_TRUE(got.has_app_manifest);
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
       {Count{"__app-acl__", 19, 0}, Count{"core", 0, 0}, Count{"core:event", 8, 0}, Count{"core:image", 10, 0},
        Count{"core:menu", 44, 0}, Count{"core:path", 16, 0}, Count{"core:resources", 2, 0}, Count{"core:tray", 24, 0},
        Count{"deep-link", 8, 0}, Count{"dialog", 10, 0}, Count{"fs", 140, 151}, Count{"shell", 10, 0}}) {
    EXPECT_EQ(m.at(c.key).permissions.size(), c.permissions) << c.key;
    EXPECT_EQ(m.at(c.key).sets.size(), c.sets) << c.key;
  }
  EXPECT_FALSE(m.at("__app-acl__").default_set);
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

}  // namespace
