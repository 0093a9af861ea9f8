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

#include "util.hpp"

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

inline std::string oathtool_code(const std::string& secret_b32, int64_t unix_seconds) {
  return trim_ascii(run_command("oathtool --totp -b " + secret_b32 + " -N @" + std::to_string(unix_seconds)));
}

}  // namespace vexal::test
