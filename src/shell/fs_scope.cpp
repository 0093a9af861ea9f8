/*
 * Decides whether a path may be used by matching its real form against stored patterns, component
 * by component. check_fs_path normalises the text, resolves symbolic links and then asks both
 * scopes, denials first. Folders and files granted at run time pass through the same two steps
 * before they are stored, so both sides compare in one form. Each list has its own mutex, so
 * patterns can be added while other threads ask.
 */
#include "shell/fs_scope.h"

#include <fnmatch.h>
#include <climits>
#include <cstdlib>

#include <filesystem>

namespace vexal::ide::shell {
namespace {

std::vector<std::string_view> components(std::string_view p) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') ++i;
    size_t start = i;
    while (i < p.size() && p[i] != '/') ++i;
    if (i > start) out.push_back(p.substr(start, i - start));
  }
  return out;
}

bool match_from(const std::vector<std::string_view>& pat, size_t pi, const std::vector<std::string_view>& path,
                size_t xi) {
  while (pi < pat.size()) {
    if (pat[pi] == "**") {
      for (size_t k = xi; k <= path.size(); ++k)
        if (match_from(pat, pi + 1, path, k)) return true;
      return false;
    }
    if (xi >= path.size()) return false;
    // With flags 0 a backslash escapes the next character, which escape_pattern relies on, and "*"
    // also matches names with a leading dot.
    if (fnmatch(std::string(pat[pi]).c_str(), std::string(path[xi]).c_str(), 0) != 0) return false;
    ++pi;
    ++xi;
  }
  return xi == path.size();
}

// A real folder name is matched literally, whatever characters it holds.
std::string escape_pattern(const std::string& path) {
  std::string out;
  for (char c : path) {
    // A folder "a[1]" is stored as "a\[1\]"; unescaped, the brackets would be a character set and
    // the pattern would grant "a1" instead.
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string trim_slashes(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

bool path_pattern_matches(std::string_view pattern, std::string_view path) {
  if (pattern.empty() || path.empty() || (pattern.front() == '/') != (path.front() == '/')) return false;
  return match_from(components(pattern), 0, components(path), 0);
}

void FsScope::allow(std::string pattern) {
  std::lock_guard lock(allow_mutex_);
  allowed_.push_back(std::move(pattern));
}

void FsScope::deny(std::string pattern) {
  std::lock_guard lock(deny_mutex_);
  denied_.push_back(std::move(pattern));
}

void FsScope::allow_folder(const std::string& folder, bool recursive) {
  std::string f = normalise_path(folder);
  if (f.empty()) return;
  f = escape_pattern(real_path_for_check(f));
  allow(f);
  allow(f == "/" ? "/" + std::string(recursive ? "**" : "*") : f + (recursive ? "/**" : "/*"));
}

void FsScope::allow_file(const std::string& file) {
  std::string f = normalise_path(file);
  if (!f.empty()) allow(escape_pattern(real_path_for_check(f)));
}

void allow_dropped(FsScope& scope, const std::vector<std::string>& paths) {
  std::error_code ec;
  for (const auto& p : paths) {
    // A path that cannot be examined counts as no directory, so it gets the narrower grant of a
    // single file.
    if (std::filesystem::is_directory(p, ec))
      scope.allow_folder(p, true);
    else
      scope.allow_file(p);
  }
}

bool FsScope::denies(std::string_view path) const {
  std::lock_guard lock(deny_mutex_);
  for (const auto& p : denied_)
    if (path_pattern_matches(p, path)) return true;
  return false;
}

bool FsScope::grants(std::string_view path) const {
  std::lock_guard lock(allow_mutex_);
  for (const auto& p : allowed_)
    if (path_pattern_matches(p, path)) return true;
  return false;
}

std::string normalise_path(std::string_view path) {
  if (path.empty() || path.front() != '/') return {};
  std::vector<std::string_view> out;
  for (auto c : components(path)) {
    if (c == ".") continue;
    if (c == "..") return {};  // refused outright: no climbing out of a granted folder
    out.push_back(c);
  }
  std::string s;
  for (auto c : out) {
    s += '/';
    s += c;
  }
  // The root keeps its "/", so an empty result means refusal and nothing else.
  return s.empty() ? "/" : s;
}

// Moves trailing components from head to tail until realpath succeeds. If "/a" is a link to "/b"
// and holds no "new", "/a/new/x" ends with head "/a" and tail "/new/x", giving "/b/new/x".
std::string real_path_for_check(const std::string& normal) {
  std::string head = normal;
  std::string tail;
  for (;;) {
    char buf[PATH_MAX];
    if (realpath(head.c_str(), buf)) return trim_slashes(std::string(buf) + tail);
    auto slash = head.rfind('/');
    if (slash == std::string::npos || head == "/") return normal;
    tail = head.substr(slash) + tail;
    head = slash == 0 ? "/" : head.substr(0, slash);
  }
}

std::string check_fs_path(const FsScope& list_scope, const FsScope& runtime_scope, std::string_view path) {
  std::string forbidden = "forbidden path: " + std::string(path);
  const std::string normal = normalise_path(path);
  if (normal.empty()) return forbidden;
  const std::string real = real_path_for_check(normal);
  // A denial in either scope wins over a grant in the other.
  if (list_scope.denies(real) || runtime_scope.denies(real)) return forbidden;
  if (list_scope.grants(real) || runtime_scope.grants(real)) return {};
  return forbidden;
}

}  // namespace vexal::ide::shell
