/*
 * Finds the per-user folders from environment variables, with the passwd database as the fallback
 * for the home folder. The three XDG lookups accept an absolute value and otherwise build on the
 * profile folder. Nothing is cached or created here, so a changed environment shows at the next
 * call and a returned folder may not exist.
 */
#include "common/known_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace vexal::common::platform {
namespace {

std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v || v[0] != '/') return std::nullopt;
  return std::filesystem::path(v);
}

}  // namespace

std::optional<std::filesystem::path> profile_folder() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
  // sysconf gives -1 when the system states no limit; 16384 bytes are used then.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  // A user without an entry gives 0 with `found` null, so both are checked. pw_dir points into
  // buf, so it must be copied before buf goes.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !found->pw_dir || !*found->pw_dir)
    return std::nullopt;
  return std::filesystem::path(found->pw_dir);
}

std::optional<std::filesystem::path> roaming_data_folder() {
  if (auto p = absolute_env("XDG_DATA_HOME")) return p;
  auto home = profile_folder();
  if (!home) return std::nullopt;
  return *home / ".local" / "share";
}

std::optional<std::filesystem::path> user_config_folder() {
  if (auto p = absolute_env("XDG_CONFIG_HOME")) return p;
  auto home = profile_folder();
  if (!home) return std::nullopt;
  return *home / ".config";
}

std::optional<std::filesystem::path> user_state_folder() {
  if (auto p = absolute_env("XDG_STATE_HOME")) return p;
  auto home = profile_folder();
  if (!home) return std::nullopt;
  return *home / ".local" / "state";
}

}  // namespace vexal::common::platform
