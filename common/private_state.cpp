/*
 * Decides whether a path leads into one of the program's own folders. Both the asked path and the
 * folders go through resolve_path, so links and ".." are gone before path_within compares them as
 * text. The folders are worked out anew from the environment unless the caller passes a list.
 * Nothing is opened here: the answer describes the file system at the moment of the call.
 */
#include "common/private_state.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>

#include "common/known_folders.h"

namespace vexal::common::workspace {
namespace {

// As the system allows before it gives up with ELOOP.
constexpr int kMaxLinks = 40;

void push_components(std::deque<std::string>& todo, std::string_view path) {
  std::deque<std::string> parts;
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    size_t start = i;
    while (i < path.size() && path[i] != '/') ++i;
    if (i > start) parts.emplace_back(path.substr(start, i - start));
  }
  // The parts go in front of what is waiting, in their own order, since a link's target must be
  // walked before the rest of the path. Repeated slashes leave no empty parts.
  todo.insert(todo.begin(), parts.begin(), parts.end());
}

std::optional<std::string> link_target(const std::string& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::nullopt;
  // Some links, such as those under /proc, report size 0, so a guess of 256 serves there.
  std::string buf(st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 256, '\0');
  for (;;) {
    ssize_t n = ::readlink(p.c_str(), buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    // readlink cuts a long target without an error, so a completely filled buffer may mean a cut
    // one; only a shorter result is accepted, else the buffer doubles.
    if (static_cast<size_t>(n) < buf.size()) return buf.substr(0, static_cast<size_t>(n));
    if (buf.size() > (1u << 16)) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
}

std::string working_folder() {
  std::string buf(4096, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size())) {
      buf.resize(std::strlen(buf.data()));
      return buf;
    }
    if (errno != ERANGE || buf.size() > (1u << 20)) return "/";
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

std::string resolve_path(std::string_view path, std::string_view cwd) {
  std::deque<std::string> todo;
  push_components(todo, path);
  // Pushed second so that it ends up in front of the relative path.
  if (path.empty() || path.front() != '/') push_components(todo, cwd);
  std::string done;  // the resolved part, "" for the root
  int links = 0;
  while (!todo.empty()) {
    std::string part = std::move(todo.front());
    todo.pop_front();
    if (part == ".") continue;
    if (part == "..") {
      // Removes the last component: "/a/b" becomes "/a", and "/a" becomes "", the root. The root's
      // parent stays the root.
      done.erase(done.empty() ? 0 : done.rfind('/'));
      continue;
    }
    std::string next = done + "/" + part;
    if (links < kMaxLinks) {
      if (auto target = link_target(next)) {
        ++links;
        push_components(todo, *target);
        // A relative target continues from the link's own folder, which `done` still holds: for
        // /a/l pointing to "../b", `done` is "/a", ".." empties it and the result is "/b". An
        // absolute target starts again from the root.
        if (!target->empty() && target->front() == '/') done.clear();
        continue;
      }
    }
    done = std::move(next);
  }
  return done.empty() ? "/" : done;
}

bool path_within(std::string_view path, std::string_view folder) {
  if (folder == "/") return true;
  // The character after the prefix must be a slash, so "/h/.vexal-ide2" is not within
  // "/h/.vexal-ide". `folder` must not end in a slash, as resolve_path ensures for all but the
  // root.
  return path.substr(0, folder.size()) == folder && (path.size() == folder.size() || path[folder.size()] == '/');
}

std::vector<std::string> private_state_folders() {
  std::vector<std::string> folders;
  auto add = [&folders](const std::filesystem::path& p) { folders.push_back(resolve_path(p.string(), "/")); };
  if (auto home = platform::profile_folder()) add(*home / ".vexal-ide");
  if (auto data = platform::roaming_data_folder()) add(*data / "vexal-ide");
  if (auto config = platform::user_config_folder()) add(*config / "vexal-ide");
  if (const char* bridge = std::getenv("VEXAL_BRIDGE_HOME"); bridge && bridge[0] == '/') add(bridge);
  return folders;
}

std::optional<std::string> private_state_refusal(std::string_view path, const std::vector<std::string>& folders) {
  const std::string resolved = resolve_path(path, working_folder());
  for (const auto& folder : folders) {
    if (!path_within(resolved, folder)) continue;
    return "the path is inside Vexal IDE's own folder " + folder +
           ", which holds its sign-in session, bridge token, keys and settings; the file tools do not read "
           "or write there";
  }
  return std::nullopt;
}

std::optional<std::string> private_state_refusal(std::string_view path) {
  return private_state_refusal(path, private_state_folders());
}

}  // namespace vexal::common::workspace
