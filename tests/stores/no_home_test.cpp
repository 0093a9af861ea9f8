// Behaviour without a home folder and for a user without rights: run in a
// forked child that drops to a user id with no passwd entry (needs root,
// which CI is; skipped otherwise).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "common/json_strict.h"
#include "common/workspace.h"
#include "lib/chat_history.h"
#include "lib/ide_session.h"
#include "test_support.h"

namespace {

using vexal::common::json::Json;
using namespace vexal::testing_support;

// Serves as both user id and group id. Root passes permission checks whatever the mode bits say,
// so the modes set in the tests below only bite once the child runs under this id.
constexpr uid_t kNoSuchUser = 54321;

class AsOtherUser : public TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    // A skip raised in SetUp also keeps the test body from running, so the chown and the id change
    // are not reached without root.
    if (::getuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  }
  // Runs `body` as kNoSuchUser; a non-zero result names the failed check.
  int as_other_user(const std::function<int()>& body) {
    return in_child([&] {
      // The group has to change first: after setuid the process no longer has the right to call
      // setgid. The result 100 stays clear of the small check numbers the bodies return.
      if (::setgid(kNoSuchUser) != 0 || ::setuid(kNoSuchUser) != 0) return 100;
      return body();
    });
  }
};

TEST_F(AsOtherUser, WithoutAHomeEveryStoreCommandSaysSo) {
  // The environment is changed inside the child, so the HOME of the test process and of later
  // tests stays as it was.
  int failed = as_other_user([] {
    ::setenv("HOME", "", 1);
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("XDG_CONFIG_HOME");
    using namespace vexal::ide::ide_session;
    using namespace vexal::ide::chat_history;
    // A blank token is refused before the home folder is looked up.
    if (write_ide_session(" ", Json()).error != "Missing token") return 1;
    if (write_ide_session("t", Json()).error != "home dir not found") return 2;
    if (read_ide_session().error != "home dir not found") return 3;
    if (clear_ide_session().error != "home dir not found") return 4;
    // Accepts either a path without an error or the usual home error; any other text fails the
    // check.
    if (!ide_session_path().error.empty() && ide_session_path().error != "home dir not found") return 5;
    const std::string no_data = "app data dir not found";
    if (write_chat_history("s", Json::array()).error != no_data) return 6;
    if (read_chat_history("s").error != no_data) return 7;
    if (clear_chat_history("s").error != no_data) return 8;
    if (set_chat_title("s", "t").error != no_data) return 9;
    if (set_chat_project("s", "p", std::nullopt).error != no_data) return 10;
    if (list_chat_sessions().error != no_data) return 11;
    return 0;
  });
  EXPECT_EQ(failed, 0);
}

TEST_F(AsOtherUser, ReadOnlyFileIsNotReplacedAndReadOnlyFolderIsWrittenInPlace) {
  // Two mirrored cases. In the open folder the user may create and rename files, so a write by
  // replacement could get past the 0444 mode; the refusal shows that the file's own mode counts.
  // In the closed folder no new file can be made, so the write can only succeed by going into the
  // existing file.
  fs::path open_dir = root / "open";
  fs::path closed_dir = root / "closed";
  fs::create_directories(open_dir);
  fs::create_directories(closed_dir);
  spit(open_dir / "readonly.txt", "keep me");
  spit(closed_dir / "writable.txt", "old");
  ::chmod(root.c_str(), 0755);
  ::chmod(open_dir.c_str(), 0777);
  ::chmod((open_dir / "readonly.txt").c_str(), 0444);
  ::chmod(closed_dir.c_str(), 0555);
  ::chmod((closed_dir / "writable.txt").c_str(), 0666);
  int failed = as_other_user([&] {
    auto refused = vexal::common::workspace::write_workspace_file((open_dir / "readonly.txt").string(), "new");
    if (refused.ok || refused.error.find("Permission denied (os error 13)") == std::string::npos) return 1;
    auto in_place = vexal::common::workspace::write_workspace_file((closed_dir / "writable.txt").string(), "new");
    if (!in_place.ok) return 2;
    return 0;
  });
  // From here on the parent checks the files, still as root, so the modes set above do not stop it
  // from reading them.
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(slurp(open_dir / "readonly.txt"), "keep me");
  EXPECT_EQ(slurp(closed_dir / "writable.txt"), "new");
  // The mode is unchanged after the write, as expected when the file is not swapped for a new one.
  EXPECT_EQ(mode_of(closed_dir / "writable.txt"), 0666u);
}

TEST_F(AsOtherUser, SignOutThatCannotRemoveTheSessionLeavesABlankTokenBehind) {
  fs::path folder = home / ".vexal-ide";
  fs::create_directories(folder);
  spit(folder / "session.json", R"({"token":"still-signed-in","user":{"email":"a"}})");
  // The folder is not the user's, so the file cannot be removed or replaced,
  // but the file itself is writable.
  ::chmod(root.c_str(), 0755);
  ::chmod(home.c_str(), 0755);
  ::chmod(folder.c_str(), 0755);
  ::chown((folder / "session.json").c_str(), kNoSuchUser, kNoSuchUser);
  ::chmod((folder / "session.json").c_str(), 0600);
  std::string home_text = home.string();
  int failed = as_other_user([&] {
    ::setenv("HOME", home_text.c_str(), 1);
    auto c = vexal::ide::ide_session::clear_ide_session();
    // Removing a file needs write permission on its folder, which is 0755 and not owned by this
    // user. The call must report that failure even though it has blanked the token.
    if (c.ok || c.error != "Permission denied (os error 13)") return 1;
    auto r = vexal::ide::ide_session::read_ide_session();
    // A session with a blank token reads as no session: the call succeeds and gives null.
    if (!r.ok || r.json != "null") return 2;
    return 0;
  });
  EXPECT_EQ(failed, 0);
  // The user record goes together with the token, so the email does not stay on disk either.
  EXPECT_EQ(slurp(folder / "session.json"), R"({"token":"","user":null})");
}

}  // namespace
