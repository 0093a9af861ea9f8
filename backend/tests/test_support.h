// Shared fixtures: a temporary home, a clock the test moves, and helpers to run commands.
#pragma once
#include <httplib.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "pg_conn.h"
#include "util.h"

namespace vexal::test {
using namespace ::vexal::backend;

// A fixture of tests/contract: cases the page's tests read too.
inline Json contract(const std::string& name) {
  std::ifstream in(std::string(VEXAL_CONTRACT_DIR) + "/" + name);
  if (!in) throw std::runtime_error("no contract fixture " + name);
  return Json::parse(in);
}

class FakeClock final : public Clock {
 public:
  explicit FakeClock(int64_t start_s = 1767225600 /* Thu 2026-01-01 00:00 UTC */) : ms_(start_s * 1000) {}
  int64_t now_ms() const override { return ms_.load(); }
  // Pacing of streams stays real (and short in tests); only the calendar is fake.
  void sleep_ms(int64_t ms) const override {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
  void advance(int64_t seconds) { ms_ += seconds * 1000; }
  void set(int64_t seconds) { ms_ = seconds * 1000; }

 private:
  std::atomic<int64_t> ms_;
};

// A fresh folder that stands in for HOME and the XDG folders, removed at the end.
class TempHome {
 public:
  TempHome() {
    char tmpl[] = "/tmp/vexal-backend-test-XXXXXX";
    dir_ = mkdtemp(tmpl);
    setenv("HOME", dir_.c_str(), 1);
    setenv("XDG_DATA_HOME", (dir_ + "/data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  }
  ~TempHome() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string& path() const { return dir_; }

 private:
  std::string dir_;
};

inline std::string run_command(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = pclose(p);
  if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

// The PostgreSQL server of the test run: VEXAL_TEST_POSTGRES_URL, else the one ctest's fixture
// started (scripts/test-postgres.sh, its state file); "" when there is none.
inline std::string postgres_server_url() {
  if (const char* u = std::getenv("VEXAL_TEST_POSTGRES_URL"); u && *u) return u;
  std::ifstream in(VEXAL_TEST_POSTGRES_STATE);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("PG_URL='", 0) == 0 && line.size() > 9) return line.substr(8, line.size() - 9);
  return "";
}

// A database of its own on the test run's PostgreSQL server, dropped at the end; fails the test
// when there is no server.
class TempDatabase {
 public:
  explicit TempDatabase(std::string server = postgres_server_url()) : server_(std::move(server)) {
    if (server_.empty())
      throw std::runtime_error(
          "no PostgreSQL server for the tests: run them through ctest (its fixture starts one) or set "
          "VEXAL_TEST_POSTGRES_URL");
    name_ = "vexal_t_" + hex(random_bytes(8));
    admin().script(("CREATE DATABASE " + name_ + " ENCODING 'UTF8'").c_str());
    url_ = server_ + (server_.find('?') == std::string::npos ? "?" : "&") + "dbname=" + name_;
  }
  ~TempDatabase() {
    try {
      admin().script(("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)").c_str());
    } catch (...) {}
  }
  TempDatabase(const TempDatabase&) = delete;
  TempDatabase& operator=(const TempDatabase&) = delete;
  const std::string& url() const { return url_; }
  const std::string& name() const { return name_; }
  // A connection of its own, for what the test looks at or does behind the store's back.
  pg::Connection connect() const { return pg::Connection(url_, 60000); }

 private:
  pg::Connection admin() const { return pg::Connection(server_, 60000); }
  std::string server_, name_, url_;
};

inline std::string oathtool_code(const std::string& secret_b32, int64_t unix_seconds) {
  return trim_ascii(run_command("oathtool --totp -b " + secret_b32 + " -N @" + std::to_string(unix_seconds)));
}

}  // namespace vexal::test
