// The program's private folders, which the workspace file commands refuse: how a path is
// resolved, which paths lie inside, and what the three commands answer for them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>

#include "common/private_state.h"
#include "common/workspace.h"
#include "test_support.h"

namespace {

using namespace vexal::common::workspace;
using namespace vexal::testing_support;

// The expected values show the rules: a relative path is joined to cwd, an empty one gives cwd
// itself, and ".." at the root stays there, so "../../.." from /x/y ends at "/". A component that
// does not exist is still cancelled by the ".." after it.
TEST(ResolvePath, WithoutLinksIsLexical) {
  struct {
    const char *path, *cwd, *expect;
  } cases[] = {
      {"/a/b", "/x", "/a/b"},   {"a/b", "/x/y", "/x/y/a/b"}, {"/a/./b/", "/", "/a/b"},
      {"//a///b", "/", "/a/b"}, {"/a/../b", "/", "/b"},      {"../../..", "/x/y", "/"},
      {"", "/x/y", "/x/y"},     {".", "/x", "/x"},           {"/nowhere/../a", "/", "/a"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_path(c.path, c.cwd), c.expect) << c.path << " in " << c.cwd;
}

// A plain text prefix is not enough: "/h/.vexal-ide-old/x" starts with the folder's text but has
// another component there, so it is outside. The folder counts as inside itself, its parent does
// not, and case matters.
TEST(PathWithin, ComponentWise) {
  struct {
    const char *path, *folder;
    bool inside;
  } cases[] = {
      {"/h/.vexal-ide", "/h/.vexal-ide", true},
      {"/h/.vexal-ide/bridge.token", "/h/.vexal-ide", true},
      {"/h/.vexal-ide-old/x", "/h/.vexal-ide", false},
      {"/h/.vexal-id", "/h/.vexal-ide", false},
      {"/h", "/h/.vexal-ide", false},
      {"/anything", "/", true},
      {"/h/.Vexal-ide/x", "/h/.vexal-ide", false},
  };
  for (const auto& c : cases) EXPECT_EQ(path_within(c.path, c.folder), c.inside) << c.path << " in " << c.folder;
}

class PrivateState : public TempHome {
 protected:
  // The base SetUp comes first because it sets root, home, data and config, from which the paths
  // here are built. The working folder is saved since some tests change it for the whole process.
  void SetUp() override {
    TempHome::SetUp();
    before = fs::current_path();
    state = home / ".vexal-ide";
    project = root / "project";
    fs::create_directories(state);
    fs::create_directories(data / "vexal-ide");
    fs::create_directories(config / "vexal-ide");
    fs::create_directories(project / "src");
    spit(state / "bridge.token", std::string(64, 'a'));
    spit(config / "vexal-ide" / "token-protection.key", "key");
    spit(project / "notes.md", "notes");
  }
  void TearDown() override {
    ::unsetenv("VEXAL_BRIDGE_HOME");
    // The working folder may lie under root, so it is put back before the base TearDown removes
    // that tree.
    fs::current_path(before);
    TempHome::TearDown();
  }
  // The refusal is an optional reason; having a value means the path is refused.
  bool refused(const fs::path& p) { return private_state_refusal(p.string()).has_value(); }
  fs::path before, state, project;
};

TEST_F(PrivateState, TheFoldersOfTheHostAndTheBridge) {
  // Vectors compare element by element, so this fixes the order as well: the folder in home, then
  // data, then config, with the bridge's own folder added last once its variable is set.
  std::vector<std::string> want{state.string(), (data / "vexal-ide").string(), (config / "vexal-ide").string()};
  EXPECT_EQ(private_state_folders(), want);
  ::setenv("VEXAL_BRIDGE_HOME", (root / "bridge-state").c_str(), 1);
  want.push_back((root / "bridge-state").string());
  EXPECT_EQ(private_state_folders(), want);
}

TEST_F(PrivateState, PathsInsideAreRefusedHoweverTheyAreWritten) {
  fs::create_symlink(state / "bridge.token", project / "token-link");
  fs::create_symlink(state, project / "state-link");
  // The target does not exist, so resolving has to follow the link's text rather than rely on the
  // file being there.
  fs::create_symlink(state / "not-there-yet.json", project / "dangling");
  // A relative target counts from the folder that holds the link: from project/src, two steps up
  // is root, and home/.vexal-ide below that is the private folder.
  fs::create_symlink("../../home/.vexal-ide", project / "src" / "relative-link");
  // This makes a chain, hop1 to hop2 to session.json in the private folder, so following a single
  // link would not reveal where it ends.
  fs::create_symlink(project / "hop2", project / "hop1");
  fs::create_symlink(state / "session.json", project / "hop2");
  // The "../home" case and the one through /proc/self/cwd depend on the process's working folder
  // being the project.
  ASSERT_EQ(::chdir(project.c_str()), 0);
  struct {
    fs::path path;
    bool refused;
  } cases[] = {
      {state / "bridge.token", true},
      {state, true},
      {state / "new" / "servers.json", true},  // a write would make it
      {data / "vexal-ide" / "WebKit" / "LocalStorage", true},
      {config / "vexal-ide" / "token-protection.key", true},
      {project / "src" / ".." / ".." / "home" / ".vexal-ide" / "bridge.token", true},
      {"../home/.vexal-ide/session.json", true},  // relative to the working folder
      {project / "token-link", true},
      {project / "state-link" / "bridge.token", true},
      {project / "dangling", true},
      {project / "src" / "relative-link" / "x", true},
      {project / "hop1", true},
      {"/proc/self/cwd/token-link", true},
      {project / "notes.md", false},
      {project / "src", false},
      {home, false},
      {home / ".vexal-ide-backup" / "x", false},
      {data / "other-app" / "x", false},
      {project / "state-link" / ".." / "notes.md", false},  // ".." after a link leaves the link's target
  };
  for (const auto& c : cases) EXPECT_EQ(refused(c.path), c.refused) << c.path;
}

TEST_F(PrivateState, AFolderMadeALinkIsFollowedToWhereItLeads) {
  // The real folder has to go first, since a link cannot be created where something already
  // exists.
  fs::remove_all(state);
  fs::create_directories(root / "elsewhere");
  fs::create_symlink(root / "elsewhere", state);
  spit(root / "elsewhere" / "session.json", "{}");
  // The link's target is refused when named directly too, so the private folder itself must be
  // resolved before the two paths are compared.
  EXPECT_TRUE(refused(root / "elsewhere" / "session.json"));
  EXPECT_TRUE(refused(state / "session.json"));
}

TEST_F(PrivateState, TheThreeCommandsRefuseWithTheReason) {
  const std::string token = (state / "bridge.token").string();
  const std::string why = "the path is inside Vexal IDE's own folder " + state.string() +
                          ", which holds its sign-in session, bridge token, keys and settings; the file tools "
                          "do not read or write there";
  EXPECT_EQ(read_workspace_file(token).error, "Failed to read file '" + token + "': " + why);
  EXPECT_EQ(list_workspace_dir(state.string()).error, "Failed to list directory '" + state.string() + "': " + why);
  const std::string planted = (state / "mcp-servers.json").string();
  EXPECT_EQ(write_workspace_file(planted, "[]").error, "Failed to write file '" + planted + "': " + why);
  // The refusal has to come before anything is created: neither the target nor an empty file may
  // be left behind.
  EXPECT_FALSE(fs::exists(planted));
  EXPECT_EQ(slurp(token), std::string(64, 'a'));
  // A link in the project to the token is refused as the token is; the project is not.
  fs::create_symlink(token, project / "t");
  EXPECT_FALSE(read_workspace_file((project / "t").string()).ok);
  EXPECT_TRUE(read_workspace_file((project / "notes.md").string()).ok);
  // Home contains the private folder but is not inside it, so listing it still works.
  EXPECT_TRUE(list_workspace_dir(home.string()).ok);
}

}  // namespace
