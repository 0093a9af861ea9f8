// The program's command line, run as a separate process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>

#include "server.hpp"
#include "test_support.hpp"

using namespace vexal;

namespace {

class CliTest : public ::testing::Test {
 protected:
  std::string db() const { return home.path() + "/db/backend.db"; }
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
  EXPECT_EQ(kst.st_mode & 0777, 0600u);
}

TEST_F(CliTest, AccountCommandsTable) {
  struct Case {
    std::string args, stdin_text;
    int status;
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
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.args);
    int st = -1;
    std::string out = run(c.args, &st, c.stdin_text);
    EXPECT_EQ(st, c.status) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex(c.pattern))) << out;
  }
}

TEST_F(CliTest, ServeAnswersAndStopsOnSigterm) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), len);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  int port = ntohs(a.sin_port);
  std::string listen = "127.0.0.1:" + std::to_string(port);
  std::string dbpath = db();
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execl(VEXAL_BACKEND_EXE, VEXAL_BACKEND_EXE, "serve", "--listen", listen.c_str(), "--db", dbpath.c_str(), "--quiet",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  httplib::Client c("127.0.0.1", port);
  int status = 0;
  std::string cors;
  for (int i = 0; i < 200 && status == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (auto r = c.Get("/api/health", {{"Origin", "vexal://localhost"}})) {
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
}

}  // namespace
