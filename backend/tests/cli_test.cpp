// The program's command line, run as a separate process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <vector>

#include "common/tests/free_port.h"
#include "server.h"
#include "test_support.h"

using namespace vexal;
using namespace vexal::backend;

namespace {

// Every test gets its own TempHome, so accounts made by one test are unknown to the next, while
// all runs within one test share a single database file.
class CliTest : public ::testing::Test {
 protected:
  std::string db() const { return home.path() + "/db/backend.db"; }
  // The pieces are pasted into a shell command: args is split on spaces and stdin_text sits inside
  // single quotes, so neither may carry a quote of its own. The program's stderr is merged into
  // the returned text, which lets callers match error messages and normal output alike.
  std::string run(const std::string& args, int* status, const std::string& stdin_text = "") {
    std::string cmd = std::string(VEXAL_BACKEND_EXE) + " " + args + " --db " + db();
    if (!stdin_text.empty()) cmd = "printf '%s\\n' '" + stdin_text + "' | " + cmd;
    return test::run_command(cmd + " 2>&1", status);
  }
  test::TempHome home;
};

TEST_F(CliTest, EnsureFirstMakesOneAccountOnceAndItsPasswordWorks) {
  int st = -1;
  std::string out = run("user ensure-first --email First@Example.test", &st);
  ASSERT_EQ(st, 0) << out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("^email: first@example.test\npassword: (\\S{16,})\n$"))) << out;
  std::string password = m[1];
  EXPECT_EQ(run("user ensure-first --email First@Example.test", &st), "");
  EXPECT_EQ(st, 0);
  EXPECT_EQ(run("user ensure-first --email someone@else.test", &st), "") << "only when no account exists";

  // A Server opened in this process on the same file checks the printed password directly through
  // its accounts, with no request sent.
  test::FakeClock clock;
  Settings s;
  s.port = 0;
  s.db_path = db();
  s.log_requests = false;
  Server server(s, clock);
  auto r = server.accounts().login("first@example.test", password);
  EXPECT_EQ(r.kind, Accounts::LoginResult::Kind::Ok);
  // The key file sits beside the database and only its owner may read it.
  struct stat kst {};
  ASSERT_EQ(::stat((db() + ".key").c_str(), &kst), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions to
  // compare.
  EXPECT_EQ(kst.st_mode & 0777, 0600u);
}

TEST_F(CliTest, AccountCommandsTable) {
  struct Case {
    std::string args, stdin_text;
    int status;
    // Searched for, not matched whole, so a fragment is enough for an error; rows with ^ and $ pin
    // the complete output.
    std::string pattern;
  } cases[] = {
      {"user add --email dev@x.test --plan pro", "s3cret-password", 0, "^created account dev@x.test \\(plan pro\\)\n$"},
      {"user add --email dev@x.test", "s3cret-password", 2, "already exists"},
      {"user add --email short@x.test", "short", 2, "at least 8 characters"},
      {"user add --email bad-address", "s3cret-password", 2, "not an e-mail address"},
      {"user add --email p@x.test --plan gold", "s3cret-password", 2, "plan must be one of"},
      {"user set-plan --email dev@x.test --plan team", "", 0, "now on plan team"},
      {"user totp-enable --email dev@x.test", "", 0,
       "^secret: [A-Z2-7]{32}\nuri: otpauth://totp/Vexal:dev%40x.test\\?secret=[A-Z2-7]{32}&issuer=Vexal[^\n]*\nbackup "
       "codes:( [a-z2-7]{10}){10}\n$"},
      {"token issue --email dev@x.test", "", 0, "^vxs_[A-Za-z0-9_-]{43}\n$"},
      {"token issue --email nobody@x.test", "", 2, "no account uses nobody@x.test"},
      {"user frobnicate --email dev@x.test", "", 2, "unknown command"},
      {"serve --no-such-flag", "", 2, "unknown option --no-such-flag"},
      {"serve --listen 0.0.0.0:9 --dev-identity-provider", "", 2, "loopback"},
      {"serve --trusted-proxies 10.0.0.0/8,proxy.example", "", 2,
       "--trusted-proxies: not an address or address range: proxy.example"},
      {"serve --max-request-memory 1", "", 2, "--max-request-memory needs a whole number from 8"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.args);
    int st = -1;
    std::string out = run(c.args, &st, c.stdin_text);
    EXPECT_EQ(st, c.status) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex(c.pattern))) << out;
  }
}

using vexal::test::free_port;

// A file that cannot be opened gives an empty string, not an error.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The terminal stays quiet unless request logs are asked for; a logged line
// never holds the query string.
TEST_F(CliTest, ServeAnswersStopsOnSigtermAndLogsRequestsOnlyWhenAsked) {
  struct Case {
    const char* flag;  // nullptr: none
    const char* env;   // VEXAL_BACKEND_REQUEST_LOG, nullptr: unset
    bool logs;
  } cases[] = {{nullptr, nullptr, false}, {"--request-log", nullptr, true}, {nullptr, "1", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.flag ? c.flag : "") + " env=" + (c.env ? c.env : "-"));
    const int port = free_port();
    // Built before the fork, so the pointers put into argv stay valid in the child until execv.
    const std::string listen = "127.0.0.1:" + std::to_string(port), dbpath = db();
    const std::string err_path = home.path() + "/serve.err";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Truncating matters because the rows share this path: otherwise the third row would find
      // the request line logged by the second even if the environment variable did nothing.
      int fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 2);
      // Set after the fork, so it reaches the server alone and not the later rows.
      if (c.env) ::setenv("VEXAL_BACKEND_REQUEST_LOG", c.env, 1);
      std::vector<const char*> argv{VEXAL_BACKEND_EXE, "serve", "--listen", listen.c_str(), "--db", dbpath.c_str()};
      if (c.flag) argv.push_back(c.flag);
      argv.push_back(nullptr);
      execv(VEXAL_BACKEND_EXE, const_cast<char* const*>(argv.data()));
      _exit(127);
    }
    httplib::Client client("127.0.0.1", port);
    int status = 0;
    std::string cors;
    // A refused connection leaves status at 0 and is tried again, with 500 pauses of 20 ms giving
    // the server about ten seconds to come up.
    for (int i = 0; i < 500 && status == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (auto r = client.Get("/api/health?code=one-time-s3cret", {{"Origin", "vexal://localhost"}})) {
        status = r->status;
        cors = r->get_header_value("Access-Control-Allow-Origin");
      }
    }
    EXPECT_EQ(status, 200);
    EXPECT_EQ(cors, "vexal://localhost");
    ::kill(pid, SIGTERM);
    int st = 0;
    ::waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
    // Read only after waitpid, when the server can write nothing more.
    const std::string err = slurp(err_path);
    EXPECT_NE(err.find("listening on " + listen), std::string::npos) << err;
    EXPECT_EQ(err.find("GET /api/health 200") != std::string::npos, c.logs) << err;
    EXPECT_EQ(err.find("s3cret"), std::string::npos) << err;
  }
}

// At a terminal the new password is asked twice and never shown.
TEST_F(CliTest, SetPasswordAtATerminalAsksTwiceWithoutShowingIt) {
  int st = -1;
  ASSERT_EQ(run("user add --email tty@x.test", &st, "first-password"), "created account tty@x.test (plan free)\n");
  struct Case {
    const char* first;
    const char* again;
    bool changed;
  } cases[] = {{"typed-new-password", "typed-new-password", true}, {"one-password", "another-password", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    // O_NOCTTY keeps the new terminal from becoming the test process's own controlling terminal.
    int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const std::string slave = ::ptsname(master);
    const std::string dbpath = db();
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::setsid();
      // After setsid the child has no controlling terminal, so on Linux this first open makes the
      // pseudo-terminal its own.
      int fd = ::open(slave.c_str(), O_RDWR);
      ::dup2(fd, 0);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      execl(VEXAL_BACKEND_EXE, VEXAL_BACKEND_EXE, "user", "set-password", "--email", "tty@x.test", "--db",
            dbpath.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    std::string seen;
    // Collects output in seen until the text appears, the wait runs out after 500 rounds, or the
    // read fails, as it does on Linux once the child has closed its end.
    auto read_until = [&](const std::string& what) {
      char buf[256];
      for (int i = 0; i < 500 && seen.find(what) == std::string::npos; ++i) {
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, 20) > 0) {
          ssize_t n = ::read(master, buf, sizeof buf);
          if (n <= 0) break;
          seen.append(buf, static_cast<size_t>(n));
        }
      }
      return seen.find(what) != std::string::npos;
    };
    // Each password is typed only after its prompt, since text sent while echo is still on would
    // be shown by the terminal itself.
    ASSERT_TRUE(read_until("New password: ")) << seen;
    ASSERT_GT(::write(master, c.first, std::strlen(c.first)), 0);
    ASSERT_EQ(::write(master, "\n", 1), 1);
    ASSERT_TRUE(read_until("Repeat it: ")) << seen;
    ASSERT_GT(::write(master, c.again, std::strlen(c.again)), 0);
    ASSERT_EQ(::write(master, "\n", 1), 1);
    read_until(c.changed ? "password changed for tty@x.test" : "differ");
    // The child is reaped before the master closes; closing first would hang up the terminal and
    // could end the child by a signal.
    int wst = 0;
    ::waitpid(pid, &wst, 0);
    ::close(master);
    EXPECT_EQ(seen.find(c.first), std::string::npos) << "shown: " << seen;
    EXPECT_EQ(seen.find(c.again), std::string::npos) << "shown: " << seen;
    EXPECT_EQ(WEXITSTATUS(wst), c.changed ? 0 : 2) << seen;

    test::FakeClock clock;
    Settings s;
    s.port = 0;
    s.db_path = db();
    Server server(s, clock);
    // Checks both ways: the first row's new password must sign in, while "one-password", whose
    // repeat differed, must not.
    EXPECT_EQ(server.accounts().login("tty@x.test", c.first).kind == Accounts::LoginResult::Kind::Ok, c.changed);
  }
}

}  // namespace
