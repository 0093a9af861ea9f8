// The shell command (the process layer under it is tested in common/tests/process_test.cpp).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>

#include "common/json_strict.h"
#include "lib/shell_command.h"
#include "test_support.h"

namespace {

using namespace vexal::ide::workspace;
using vexal::common::json::Json;
using namespace vexal::testing_support;

// A non-zero exit code is no failure here; r.ok is false only when no record came back. EXPECT is
// used because the ASSERT macros need a function returning void, and the empty Json keeps a failed
// result from being parsed.
Json run(const std::string& command, const std::optional<std::string>& cwd = std::nullopt) {
  auto r = execute_shell_command(command, cwd);
  EXPECT_TRUE(r.ok) << r.error;
  return r.ok ? Json::parse(r.json) : Json();
}

TEST(ShellCommand, ExactRecordForAWordBetweenBlankLines) {
  const std::string cmd = "printf '\\nword\\n\\n'; exit 3";
  auto r = execute_shell_command(cmd, std::nullopt);
  ASSERT_TRUE(r.ok) << r.error;
  // Comparing the raw text also fixes the key order and the escaping, which a parsed comparison
  // would hide. The command comes back unchanged, while the blank lines around the word are
  // trimmed from stdout.
  EXPECT_EQ(r.json,
            R"({"command":"printf '\\nword\\n\\n'; exit 3","exitCode":3,"stderr":"","stdout":"word","success":false})");
}

// The expected texts are what remains after decoding and trimming. Success is not listed because
// the test derives it: only exit code 0 counts.
struct OutputCase {
  const char* command;
  int exit_code;
  const char* out;
  const char* err;
};

class ShellOutput : public ::testing::TestWithParam<OutputCase> {};

TEST_P(ShellOutput, DecodesTrimsAndReportsTheCode) {
  const auto& c = GetParam();
  Json r = run(c.command);
  EXPECT_EQ(r["exitCode"], c.exit_code);
  EXPECT_EQ(r["success"], c.exit_code == 0);
  EXPECT_EQ(r["stdout"], c.out);
  EXPECT_EQ(r["stderr"], c.err);
}

// Death by signal is reported as 128 plus the signal number, so signal 9 gives 137. The lone byte
// \351 is not valid UTF-8 and becomes U+FFFD. Trimming covers Unicode blanks, here U+00A0 before
// and U+3000 after the x, but leaves the inner \r\n alone. A bare cat ends at once with code 0, so
// the command does not wait for input.
INSTANTIATE_TEST_SUITE_P(Table, ShellOutput,
                         ::testing::Values(OutputCase{"kill -9 $$", 137, "", ""}, OutputCase{"exit 255", 255, "", ""},
                                           OutputCase{"printf '\\351'", 0, "\xEF\xBF\xBD", ""},
                                           OutputCase{"printf 'a\\r\\nb'", 0, "a\r\nb", ""},
                                           OutputCase{"printf ' \\t\\n'", 0, "", ""},
                                           OutputCase{"printf '\\302\\240x\\343\\200\\200'", 0, "x", ""},
                                           OutputCase{"echo out; echo err >&2", 0, "out", "err"},
                                           OutputCase{"cat", 0, "", ""},
                                           OutputCase{"  echo spaced  ", 0, "spaced", ""}));

TEST(ShellCommand, SignalsAreResetForTheChild) {
  // The host ignores SIGPIPE; a pipeline in the command must still end.
  auto old = std::signal(SIGPIPE, SIG_IGN);
  // An ignored signal stays ignored across exec. Without the reset, yes would get a write error
  // once head has left and complain on stderr, which is why stderr must be empty.
  Json r = run("yes | head -n1");
  std::signal(SIGPIPE, old);
  EXPECT_EQ(r["stdout"], "y");
  EXPECT_EQ(r["stderr"], "");
}

TEST(ShellCommand, NoDescriptorsLeakAndItRunsInItsOwnSession) {
  // Without close-on-exec this descriptor would pass into the child and show up in the listing
  // below.
  int leaked = ::open("/dev/null", O_RDONLY);  // without close-on-exec
  ASSERT_GE(leaked, 0);
  Json r = run("ls /proc/self/fd | tr '\\n' ' '");
  ::close(leaked);
  // Descriptors 0 to 2 are the standard streams and 3 is the folder that ls itself has open.
  EXPECT_EQ(r["stdout"], "0 1 2 3");
  // Field 6 of the stat line is the session id. It equals the process id exactly when the shell
  // leads its own session.
  Json s = run("echo $$ $(cut -d' ' -f6 /proc/$$/stat)");
  std::string both = s["stdout"];
  auto space = both.find(' ');
  // Needed for the comparison to mean anything: with npos both substr calls would return the whole
  // text and compare equal.
  ASSERT_NE(space, std::string::npos);
  EXPECT_EQ(both.substr(0, space), both.substr(space + 1));
}

TEST(ShellCommand, WorkingFolderChoices) {
  char tmpl[] = "/tmp/vexal-shell-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  std::string here = fs::current_path().string();
  // No folder and an empty folder both mean the current folder of the test process. The -P option
  // prints the path with links resolved.
  EXPECT_EQ(run("pwd -P")["stdout"], here);
  EXPECT_EQ(run("pwd -P", std::string())["stdout"], here);
  EXPECT_EQ(run("pwd -P", dir)["stdout"], dir);
  auto missing = execute_shell_command("pwd", dir + "/missing");
  EXPECT_EQ(missing.error, "Failed to execute command: No such file or directory (os error 2)");
  spit(dir + "/file", "x");
  auto file = execute_shell_command("pwd", dir + "/file");
  EXPECT_EQ(file.error, "Failed to execute command: Not a directory (os error 20)");
  fs::remove_all(dir);
}

TEST(ShellCommand, NulBytesAreRefusedBeforeStarting) {
  // The explicit lengths, 8 and 6, keep the bytes after the NUL; a string built from the bare
  // literal would stop at it. Command and folder have different messages.
  EXPECT_EQ(execute_shell_command(std::string("echo a\0b", 8), std::nullopt).error,
            "Failed to execute command: nul byte found in provided data");
  EXPECT_EQ(execute_shell_command("echo", std::string("/tmp\0x", 6)).error,
            "Failed to execute command: file name contained an unexpected NUL byte");
}

// The background sleep inherits stdout, so end of file would come only after 30 seconds. The
// answer must instead arrive once the 300 ms grace has passed, hence both a lower and an upper
// bound on the time.
TEST(ShellCommand, BackgroundChildHoldingThePipesDoesNotHoldTheAnswer) {
  vexal::common::platform::CaptureOptions limits;
  limits.grace_after_exit = std::chrono::milliseconds(300);
  auto start = std::chrono::steady_clock::now();
  auto r = execute_shell_command("sleep 30 & echo started", std::nullopt, limits);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(Json::parse(r.json)["stdout"], "started");
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_GE(took, std::chrono::milliseconds(300));
}

TEST(ShellCommand, OutputIsCappedWithAMarker) {
  vexal::common::platform::CaptureOptions limits;
  limits.max_bytes_per_stream = 1 << 20;
  auto r = execute_shell_command("head -c 3000000 /dev/zero | tr '\\0' a; echo done >&2", std::nullopt, limits);
  ASSERT_TRUE(r.ok) << r.error;
  Json j = Json::parse(r.json);
  // The cap is 1048576 of the 3000000 bytes, and the marker comes on top of it. The "done" on
  // stderr shows that the shell got past the capped pipeline and that the other stream is not cut.
  EXPECT_EQ(j["stdout"], std::string(1 << 20, 'a') + std::string(kTruncatedMarker));
  EXPECT_EQ(j["stderr"], "done");
  EXPECT_EQ(j["exitCode"], 0);
}

}  // namespace
