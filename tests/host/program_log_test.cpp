// The program's own log: library messages go there and not to the terminal,
// the program's lines to both (a secret in neither), and a large log makes room.
#include "shell/program_log.h"

#include "common/log.h"
#include "temp_home.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a missing log shows up below as a
// failed text comparison.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class ProgramLog : public ::testing::Test {
 protected:
  vexal::ide::test::TempHome temp_;
};

TEST_F(ProgramLog, LibraryMessagesStayOffTheTerminalAndALargeLogMakesRoom) {
  const fs::path folder = temp_.state() / "vexal-ide";
  vexal::common::log::set_program("vexal-ide");
  auto path = vexal::ide::shell::open_program_log("started: first");
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, folder / "vexal-ide.log");
  struct stat st {};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions to
  // compare.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A later start finds a log past 1 MiB: it moves aside whole and a new one begins.
  const std::string old = slurp(*path) + std::string(1100 * 1024, 'x');
  // The padding alone is 1100 * 1024 = 1,126,400 bytes, above the 1,048,576 of 1 MiB. The first
  // start's text stays in front of it, so the comparison with the .1 file also shows that those
  // lines moved along.
  std::ofstream(*path, std::ios::trunc) << old;
  ASSERT_TRUE(vexal::ide::shell::open_program_log("started: second"));
  EXPECT_EQ(slurp(folder / "vexal-ide.log.1"), old);

  ::testing::internal::CaptureStderr();
  // Of three equal messages the first is written and the other two are counted, which gives the "2
  // more times" expected below.
  for (int i = 0; i < 3; ++i)
    g_log_structured("dconf", G_LOG_LEVEL_WARNING, "MESSAGE", "unable to contact the session bus");
  g_log_structured("Gtk", G_LOG_LEVEL_CRITICAL, "MESSAGE", "a critical of the toolkit");
  vexal::common::log::error("mcp-bridge sidecar not started: No such file or directory (os error 2)");
  // The secret has to be registered before the line that holds it is logged, since the replacement
  // happens as a line is written.
  vexal::common::log::add_secret("tok-1234567890");
  vexal::common::log::warning("a line that names tok-1234567890");
  const std::string terminal = ::testing::internal::GetCapturedStderr();
  // The whole captured text is compared, so a dconf or Gtk message that reached the terminal would
  // fail here.
  EXPECT_EQ(terminal,
            "[vexal-ide] mcp-bridge sidecar not started: No such file or directory (os error 2)\n"
            "[vexal-ide] a line that names [secret]\n");

  const std::string log = slurp(folder / "vexal-ide.log");
  EXPECT_EQ(log.find("started: first"), std::string::npos) << "the new log began empty";
  EXPECT_NE(log.find("Z info [vexal-ide] started: second\n"), std::string::npos) << log;
  EXPECT_NE(log.find("dconf WARNING: unable to contact the session bus\n"), std::string::npos) << log;
  // Said three times, written once with a count.
  EXPECT_EQ(log.find("unable to contact"), log.rfind("unable to contact")) << log;
  // The first and last match being the same position means one occurrence; the check before it
  // rules out that both are npos.
  EXPECT_NE(log.find("(the line above came 2 more times)\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Gtk CRITICAL: a critical of the toolkit\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Z error [vexal-ide] mcp-bridge sidecar not started"), std::string::npos) << log;
  EXPECT_NE(log.find("Z warning [vexal-ide] a line that names [secret]\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("tok-1234567890"), std::string::npos) << log;
  // The sink outlives the test body, so it is detached here before the fixture's temporary home
  // goes away.
  vexal::common::log::set_sink(nullptr);
}

}  // namespace
