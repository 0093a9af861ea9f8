// A temporary home for a host test: HOME and the XDG folders point into a fresh folder under
// /tmp for as long as the object lives, then back to what they were, and the folder goes.
// The runtime folder too: it holds the single-instance lock, and a test must not find a
// running Vexal IDE of the same user (another test's, a bench's or the developer's own) and
// hand over to it.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vexal::ide::test {

class TempHome {
 public:
  TempHome() {
    char tmpl[] = "/tmp/vexal-host-test-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("no temporary folder");
    root_ = tmpl;
    std::filesystem::create_directories(home());
    set("HOME", home());
    set("XDG_DATA_HOME", data());
    set("XDG_CONFIG_HOME", root_ / "config");
    set("XDG_CACHE_HOME", root_ / "cache");
    set("XDG_STATE_HOME", state());
    std::filesystem::create_directories(runtime());
    std::filesystem::permissions(runtime(), std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
    set("XDG_RUNTIME_DIR", runtime());
  }
  ~TempHome() {
    for (const auto& [var, value] : saved_) {
      if (value)
        ::setenv(var.c_str(), value->c_str(), 1);
      else
        ::unsetenv(var.c_str());
    }
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  // The folder everything lies in; room for a test's own files beside the home.
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path home() const { return root_ / "home"; }
  std::filesystem::path data() const { return root_ / "data"; }
  std::filesystem::path state() const { return root_ / "state"; }
  std::filesystem::path runtime() const { return root_ / "runtime"; }

 private:
  void set(const char* var, const std::filesystem::path& value) {
    const char* old = std::getenv(var);
    saved_.emplace_back(var, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(var, value.c_str(), 1);
  }

  std::filesystem::path root_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace vexal::ide::test
