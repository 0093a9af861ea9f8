// The setup hook: scheme registration, the bridge token, its file, the state
// and the bridge start, with their failures and diagnostic lines.
#include "lib/setup.h"
#include "common/encoding.h"
#include "common/log.h"
#include "common/ports.h"
#include "platform/deep_link.h"
#include "temp_home.h"

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Polls 200 times at 25 ms, so about five seconds at most, and returns as soon as the name exists.
// It says nothing about the content: a writer must rename a finished file into place, or the
// caller must wait a little longer.
bool wait_for_file(const fs::path& p) {
  for (int i = 0; i < 200; ++i) {
    if (fs::exists(p)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

// Runs the real setup steps against a temporary home, with the random source, the scheme
// registration and the program's folder replaced. A test changes env_ or the files first, then
// calls run() and looks at the state, the files and the captured lines.
class Setup : public ::testing::Test {
 protected:
  void SetUp() override {
    vexal::common::log::set_program("vexal-ide");
    exe_dir_ = root_ / "bin";
    fs::create_directories(exe_dir_);
    // Fixed bytes make the token predictable: 1, 8, 15 and so on up to 31 * 7 + 1 = 218 for the
    // last of 32, which still fits a byte. kToken repeats this formula, so the two must change
    // together.
    env_.fill_random = [](std::span<std::uint8_t> out, std::string&) {
      for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i * 7 + 1);
      return true;
    };
    // Succeeds without writing anything; the tests of the desktop entry call the platform function
    // directly instead.
    env_.register_schemes = [](std::string&) { return true; };
    // Reads exe_dir_ when called, not when set, so the fixture must outlive each use of env_.
    env_.executable_folder = [this] { return exe_dir_.string(); };
  }
  // A started stub bridge writes into root_; it must be gone before root_ is (temp_ goes last).
  void TearDown() override {
    for (int pid : watched_) reap(pid);
  }

  // Waits for a started child to end (the stub ends at once: its input is
  // closed), and ends it after five seconds.
  static void reap(int pid) {
    for (int i = 0; i < 200; ++i) {
      // With WNOHANG a running child gives 0 and the loop goes on. An error other than EINTR, such
      // as ECHILD for a child already collected, ends the wait without a kill, because the number
      // may by then belong to another process.
      const int r = waitpid(pid, nullptr, WNOHANG);
      if (r == pid || (r < 0 && errno != EINTR)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    kill(pid, SIGKILL);
    // Blocks until the killed child is collected, so neither a zombie nor a late write remains.
    waitpid(pid, nullptr, 0);
  }

  // A bridge stand-in that records its token, port, argument count and whether its input is closed.
  void stub_bridge(unsigned mode = 0755) {
    // The script writes bridge.tmp and then renames it to bridge.out in the same folder, so a test
    // that sees bridge.out reads a complete line. "read" fails at end of input, which turns a
    // closed input into "eof".
    const fs::path bridge = exe_dir_ / "vexal-mcp-bridge";
    std::ofstream(bridge) << "#!/bin/sh\n"
                             "if read -r x; then s=data; else s=eof; fi\n"
                             "printf '%s %s %s %s' \"$VEXAL_BRIDGE_TOKEN\" \"$VEXAL_BRIDGE_PORT\" \"$#\" \"$s\" > '"
                          << (root_ / "bridge.tmp").string() << "'\nmv '" << (root_ / "bridge.tmp").string() << "' '"
                          << (root_ / "bridge.out").string() << "'\n";
    // Set after the script is written and closed. A mode without execute bits, such as 0644, makes
    // the start fail with "Permission denied".
    fs::permissions(bridge, static_cast<fs::perms>(mode));
  }

  // Returns what the steps wrote to stderr, so an empty string means they reported nothing.
  // Started process ids are kept in watched_ for TearDown to collect.
  std::string run() {
    ::testing::internal::CaptureStderr();
    vexal::ide::run_setup_steps(env_, state_, [this](int pid) { watched_.push_back(pid); });
    return ::testing::internal::GetCapturedStderr();
  }

  // Must stay ahead of root_ and home_: members are initialised in order of declaration, and those
  // two are read from it.
  vexal::ide::test::TempHome temp_;
  const fs::path root_ = temp_.root();
  const fs::path home_ = temp_.home();
  fs::path exe_dir_;
  vexal::ide::SetupEnvironment env_;
  vexal::ide::shell::StateStore state_;
  std::vector<int> watched_;
};

// The hex form of the 32 bytes that the fixture's fill_random produces: 64 characters, beginning
// "0108".
const std::string kToken = [] {
  std::string raw;
  for (int i = 0; i < 32; ++i) raw += static_cast<char>(i * 7 + 1);
  return vexal::common::encoding::hex(raw);
}();

TEST_F(Setup, TokenGoesToFileStateAndBridge) {
  stub_bridge();
  fs::create_directories(home_ / ".vexal-ide");
  // The folder and the file start out readable by others and with old content, so the checks below
  // show that existing ones are tightened to 0700 and 0600 and not just created that way.
  fs::permissions(home_ / ".vexal-ide", static_cast<fs::perms>(0755));
  std::ofstream(home_ / ".vexal-ide" / "bridge.token") << "old token\n";
  fs::permissions(home_ / ".vexal-ide" / "bridge.token", static_cast<fs::perms>(0644));
  EXPECT_EQ(run(), "");
  ASSERT_EQ(kToken.size(), 64u);
  ASSERT_TRUE(state_.get<vexal::ide::BridgeToken>());
  EXPECT_EQ(state_.get<vexal::ide::BridgeToken>()->value, kToken);
  const fs::path file = home_ / ".vexal-ide" / "bridge.token";
  EXPECT_EQ(slurp(file), kToken);
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_TRUE(wait_for_file(root_ / "bridge.out"));
  // The stub's four fields: token, port, no arguments, and an input that is already at its end.
  EXPECT_EQ(slurp(root_ / "bridge.out"), kToken + " " + std::to_string(vexal::common::ports::kBridge) + " 0 eof");
  EXPECT_EQ(watched_.size(), 1u);
}

TEST_F(Setup, TheRegistrationAndTheTokenFileAreHandedToTheBackgroundRunner) {
  stub_bridge();
  std::vector<std::function<void()>> handed;
  // Keeps the work instead of running it, which makes the moment between handing over and writing
  // visible. With in_background left as the fixture has it, the token file is already there when
  // run() returns.
  env_.in_background = [&handed](std::function<void()> work) { handed.push_back(std::move(work)); };
  int registrations = 0;
  // The comma expression counts the call and then yields true as the result.
  env_.register_schemes = [&registrations](std::string&) { return ++registrations, true; };
  EXPECT_EQ(run(), "");
  // The token is in the state and the bridge starts at once; the two writes wait for the runner.
  ASSERT_TRUE(state_.get<vexal::ide::BridgeToken>());
  EXPECT_EQ(state_.get<vexal::ide::BridgeToken>()->value, kToken);
  EXPECT_EQ(watched_.size(), 1u);
  ASSERT_EQ(handed.size(), 2u);
  EXPECT_EQ(registrations, 0);
  const fs::path file = home_ / ".vexal-ide" / "bridge.token";
  // Neither write may have happened yet; after the loop runs the handed work, both must have.
  EXPECT_FALSE(fs::exists(file));
  for (auto& work : handed) work();
  EXPECT_EQ(registrations, 1);
  EXPECT_EQ(slurp(file), kToken);
}

// At a normal end the token file goes, but only while it holds this run's token.
TEST_F(Setup, TheTokenFileGoesAtTheEndUnlessAnotherRunWroteItsOwn) {
  struct Case {
    const char* name;
    std::optional<std::string> rewritten;  // what another run put there meanwhile
    // Tells whether the file is expected to be removed.
    bool gone;
  } cases[] = {{"this run's token", std::nullopt, true}, {"another run's token", std::string(64, 'b'), false}};
  // Each case uses a StateStore of its own, so a token from the pass before cannot decide the
  // result. No stub is placed here, so the line about the missing sidecar goes to stderr
  // unchecked.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vexal::ide::shell::StateStore state;
    vexal::ide::run_setup_steps(env_, state, [this](int pid) { watched_.push_back(pid); });
    const fs::path file = home_ / ".vexal-ide" / "bridge.token";
    ASSERT_EQ(slurp(file), kToken);
    // The other token also has 64 characters, so the decision has to come from the content and not
    // from the length.
    if (c.rewritten) std::ofstream(file, std::ios::trunc) << *c.rewritten;
    vexal::ide::remove_token_file(state);
    EXPECT_EQ(fs::exists(file), !c.gone);
  }
  // Without a token of this run nothing is touched.
  std::ofstream(home_ / ".vexal-ide" / "bridge.token") << kToken;
  // The file holds the very token of the earlier runs, but an empty state has none to compare it
  // with, so the file stays.
  vexal::ide::remove_token_file(vexal::ide::shell::StateStore{});
  EXPECT_TRUE(fs::exists(home_ / ".vexal-ide" / "bridge.token"));
}

TEST_F(Setup, APlantedLinkIsNotWrittenThrough) {
  stub_bridge();
  fs::create_directories(home_ / ".vexal-ide");
  std::ofstream(root_ / "elsewhere") << "keep";
  // Opening the token path for writing in the ordinary way would follow this link and overwrite
  // "elsewhere". The two checks together show that the link itself was replaced.
  fs::create_symlink(root_ / "elsewhere", home_ / ".vexal-ide" / "bridge.token");
  run();
  EXPECT_EQ(slurp(root_ / "elsewhere"), "keep");
  EXPECT_EQ(slurp(home_ / ".vexal-ide" / "bridge.token"), kToken);
}

TEST_F(Setup, RandomFailureMakesNoTokenAndStartsNoBridge) {
  stub_bridge();
  fs::create_directories(home_ / ".vexal-ide");
  std::ofstream(home_ / ".vexal-ide" / "bridge.token") << "previous";
  // Fails without touching the buffer; the text set here has to turn up in the reported line.
  env_.fill_random = [](std::span<std::uint8_t>, std::string& error) {
    error = "getrandom failed: Function not implemented (os error 38)";
    return false;
  };
  const std::string err = run();
  // rfind with position 0 can match at the start alone, so this tests the prefix.
  EXPECT_EQ(err.rfind("[vexal-ide] ", 0), 0u) << err;
  EXPECT_NE(err.find("os error 38"), std::string::npos);
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  EXPECT_EQ(state_.get<vexal::ide::BridgeToken>(), nullptr);
  // A failed run leaves the earlier token file as it was.
  EXPECT_EQ(slurp(home_ / ".vexal-ide" / "bridge.token"), "previous");
  EXPECT_TRUE(watched_.empty());
  // Gives a bridge started by mistake time to write its output before its absence is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(fs::exists(root_ / "bridge.out"));
}

TEST_F(Setup, AnUnwritableHomeStillStartsTheBridgeWithTheToken) {
  stub_bridge();
  const fs::path file_home = root_ / "not-a-folder";
  std::ofstream(file_home) << "x";
  // HOME names a regular file, so no folder can be made below it. The token file cannot be
  // written, and run() is expected to stay silent about that.
  setenv("HOME", file_home.c_str(), 1);
  EXPECT_EQ(run(), "");
  ASSERT_TRUE(state_.get<vexal::ide::BridgeToken>());
  ASSERT_TRUE(wait_for_file(root_ / "bridge.out"));
  // The first 64 characters of the stub's line are the token, which reached the bridge without the
  // file.
  EXPECT_EQ(slurp(root_ / "bridge.out").substr(0, 64), kToken);
}

TEST_F(Setup, BridgeStartFailuresAreReportedAndTheRunGoesOn) {
  struct Case {
    bool present;
    unsigned mode;
    const char* line;
  } cases[] = {
      {false, 0, "[vexal-ide] mcp-bridge sidecar not started: No such file or directory (os error 2)\n"},
      {true, 0644, "[vexal-ide] mcp-bridge sidecar not started: Permission denied (os error 13)\n"},
  };
  for (const auto& c : cases) {
    // Clears the stub of the pass before; removing a name that does not exist is no error here.
    fs::remove(exe_dir_ / "vexal-mcp-bridge");
    if (c.present) stub_bridge(c.mode);
    EXPECT_EQ(run(), c.line);
    // state_ is shared by both passes, so the second one runs with a token already stored.
    EXPECT_TRUE(state_.get<vexal::ide::BridgeToken>());
  }
}

TEST_F(Setup, NoExecutableFolderMeansNoBridgeAndNoWord) {
  // An empty folder name skips the start silently, unlike a known folder without the bridge in it,
  // which is reported.
  env_.executable_folder = [] { return std::string(); };
  EXPECT_EQ(run(), "");
  EXPECT_TRUE(state_.get<vexal::ide::BridgeToken>());
  EXPECT_TRUE(watched_.empty());
}

TEST_F(Setup, RegistrationFailureIsOneLineAndTheTokenFollows) {
  stub_bridge();
  env_.register_schemes = [](std::string& error) {
    error = "cannot write /x: Read-only file system (os error 30)";
    return false;
  };
  EXPECT_EQ(run(), "[vexal-ide] deep link register_all: cannot write /x: Read-only file system (os error 30)\n");
  EXPECT_TRUE(state_.get<vexal::ide::BridgeToken>());
  // The failed registration does not stop the steps after it: the bridge still starts.
  EXPECT_TRUE(wait_for_file(root_ / "bridge.out"));
}

// The desktop entry opens the program with the URL as its one argument,
// whatever characters the program's path holds.
TEST_F(Setup, DesktopEntryExecRoundTripsOddPaths) {
  // A percent sign is written "%%" as the entry format asks, but GLib's loader
  // looks the unexpanded path up and refuses the entry; that path is checked as text.
  {
    std::string error;
    ASSERT_TRUE(vexal::ide::platform::register_url_schemes_for("/opt/a b/per%cent", {"vexalide"}, "com.vexal.ide",
                                                               "Vexal IDE", error));
    const std::string text = slurp(root_ / "data" / "applications" / "com.vexal.ide.desktop");
    EXPECT_NE(text.find("Exec=\"/opt/a b/per%%cent\" %u\n"), std::string::npos) << text;
  }
  // A double quote, a dollar sign, a backtick and a backslash need escaping inside a quoted Exec
  // argument, and a space needs the quotes. Each name is put in both the folder and the file name.
  for (const std::string name : {"plain", "with space", "quo\"te", "dol$lar", "back`tick", "back\\slash"}) {
    const fs::path dir = root_ / ("d " + name);
    fs::create_directories(dir);
    const fs::path exe = dir / ("vexal " + name);
    const fs::path out = root_ / "argv.out";
    // Output left by the pass before would satisfy wait_for_file at once and be compared with the
    // wrong path.
    fs::remove(out);
    // Prints its own path and then each argument on a line of its own, so a URL split in two or an
    // extra argument would change the text.
    std::ofstream(exe) << "#!/bin/sh\nfor a in \"$0\" \"$@\"; do printf '%s\\n' \"$a\"; done > '" << out.string()
                       << "'\n";
    fs::permissions(exe, static_cast<fs::perms>(0755));
    std::string error;
    ASSERT_TRUE(
        vexal::ide::platform::register_url_schemes_for(exe.string(), {"vexalide"}, "com.vexal.ide", "Vexal IDE", error))
        << error;
    const fs::path entry = root_ / "data" / "applications" / "com.vexal.ide.desktop";
    // GLib parses the entry as a desktop would and returns null if it refuses it.
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
    ASSERT_NE(info, nullptr) << name;
    // A single list node on the stack: zeroed links make it a list of one, and there is nothing to
    // free.
    GList uris{};
    char uri[] = "vexalide://auth/callback?code=1&state=x";
    uris.data = uri;
    GError* gerr = nullptr;
    // Success means that the launch was made, not that the script has finished, hence the wait for
    // its output.
    ASSERT_TRUE(g_app_info_launch_uris(G_APP_INFO(info), &uris, nullptr, &gerr)) << (gerr ? gerr->message : "");
    g_object_unref(info);
    ASSERT_TRUE(wait_for_file(out)) << name;
    // The shell creates the output file before printf fills it, so its existence alone is too
    // early to read it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(slurp(out), exe.string() + "\n" + uri + "\n") << name;
  }
  // Runs where the validator is installed and is skipped elsewhere. It checks the entry left by
  // the last pass, the one with the backslash.
  if (std::system("command -v desktop-file-validate >/dev/null") == 0) {
    const std::string cmd =
        "desktop-file-validate '" + (root_ / "data/applications/com.vexal.ide.desktop").string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }
}

TEST_F(Setup, MimeappsListKeepsOtherEntries) {
  fs::create_directories(root_ / "config");
  // Holds a comment, an unrelated default, an old handler for the same scheme and a second
  // section. The registration may change the old handler and must leave the rest.
  std::ofstream(root_ / "config" / "mimeapps.list")
      << "# mine\n[Default Applications]\ntext/plain=editor.desktop\nx-scheme-handler/vexalide=old.desktop\n\n"
         "[Added Associations]\nx-scheme-handler/https=browser.desktop;\n";
  std::string error;
  ASSERT_TRUE(vexal::ide::platform::register_url_schemes_for("/opt/vexal/vexal-ide", {"vexalide"}, "com.vexal.ide",
                                                             "Vexal IDE", error))
      << error;
  const std::string list = slurp(root_ / "config" / "mimeapps.list");
  EXPECT_NE(list.find("# mine"), std::string::npos);
  EXPECT_NE(list.find("text/plain=editor.desktop"), std::string::npos);
  EXPECT_NE(list.find("x-scheme-handler/https=browser.desktop;"), std::string::npos);
  EXPECT_NE(list.find("x-scheme-handler/vexalide=com.vexal.ide.desktop\n"), std::string::npos);
  // The old handler is replaced, not kept beside the new one.
  EXPECT_EQ(list.find("old.desktop"), std::string::npos);
}

// A start that finds the registration as it would write it writes nothing;
// a change of what it holds, its kind or its mode writes it again.
TEST_F(Setup, RegistrationRewritesOnlyWhatChanged) {
  const fs::path entry = root_ / "data" / "applications" / "com.vexal.ide.desktop";
  const fs::path list = root_ / "config" / "mimeapps.list";
  auto register_for = [](const std::string& exe) {
    std::string error;
    EXPECT_TRUE(vexal::ide::platform::register_url_schemes_for(exe, {"vexalide"}, "com.vexal.ide", "Vexal IDE", error))
        << error;
  };
  // A new file that takes over the name brings another inode number, so an equal number means the
  // file was not replaced. lstat looks at a link itself and not at its target.
  auto inode = [](const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_ino;
  };
  register_for("/opt/vexal/vexal-ide");
  const auto entry_inode = inode(entry), list_inode = inode(list);
  register_for("/opt/vexal/vexal-ide");
  EXPECT_EQ(inode(entry), entry_inode);
  EXPECT_EQ(inode(list), list_inode);

  register_for("/opt/moved/vexal-ide");
  EXPECT_NE(inode(entry), entry_inode);
  EXPECT_NE(slurp(entry).find("/opt/moved/vexal-ide"), std::string::npos);
  EXPECT_EQ(inode(list), list_inode);  // it names the entry, which kept its name

  fs::permissions(entry, static_cast<fs::perms>(0600));
  // Changing the mode keeps the inode, so the number taken here is that of the file with mode
  // 0600. Its text is already right, so the mode alone must cause the rewrite to 0644.
  const auto moved_inode = inode(entry);
  register_for("/opt/moved/vexal-ide");
  EXPECT_NE(inode(entry), moved_inode);
  EXPECT_EQ(static_cast<unsigned>(fs::status(entry).permissions()) & 0777u, 0644u);

  // An entry that became a link is replaced by a file again.
  const fs::path elsewhere = root_ / "elsewhere.desktop";
  // The copy has the same text, so being a link is the difference that the registration has to
  // notice.
  fs::copy_file(entry, elsewhere);
  fs::remove(entry);
  fs::create_symlink(elsewhere, entry);
  register_for("/opt/moved/vexal-ide");
  EXPECT_FALSE(fs::is_symlink(entry));
}

TEST_F(Setup, ARegistrationFolderThatIsAFileFailsWithItsText) {
  fs::create_directories(root_ / "data");
  // A regular file where the folder belongs makes creating it fail; the error must name the path
  // and carry the system's reason.
  std::ofstream(root_ / "data" / "applications") << "x";
  std::string error;
  EXPECT_FALSE(
      vexal::ide::platform::register_url_schemes_for("/opt/v", {"vexalide"}, "com.vexal.ide", "Vexal IDE", error));
  EXPECT_NE(error.find("applications"), std::string::npos) << error;
  EXPECT_NE(error.find("(os error"), std::string::npos) << error;
}

}  // namespace
