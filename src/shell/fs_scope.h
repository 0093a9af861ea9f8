// The file-system facility's path decision: the access list's scope plus the
// run-time scope that picked and dropped folders add to.
//
// On Linux paths compare case-sensitively; a path with a ".." component after
// lexical normalisation is refused; and the real path (symbolic links
// resolved) of an existing target, or of the parent of a new file, is what
// must match, so nothing escapes a picked folder.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vexal::ide::shell {

// One pattern, matched component by component: "*" stays inside one component,
// "**" spans any number of components.
bool path_pattern_matches(std::string_view pattern, std::string_view path);

class FsScope {
 public:
  void allow(std::string pattern);
  void deny(std::string pattern);
  // A picked folder: itself and its direct entries, or everything below it.
  void allow_folder(const std::string& folder, bool recursive);
  void allow_file(const std::string& file);
  bool denies(std::string_view path) const;
  bool grants(std::string_view path) const;

 private:
  mutable std::mutex allow_mutex_, deny_mutex_;
  std::vector<std::string> allowed_, denied_;
};

// Files and folders dropped onto the window: each file, and each folder with
// everything below it.
void allow_dropped(FsScope& scope, const std::vector<std::string>& paths);

// The decision over the list's scope and the run-time scope. Empty when the
// path may be used, else "forbidden path: " + path.
std::string check_fs_path(const FsScope& list_scope, const FsScope& runtime_scope, std::string_view path);

// Lexically normal absolute form ("." and ".." resolved, no trailing "/");
// empty when the path is relative or climbs out with "..".
std::string normalise_path(std::string_view path);
// The path as the file system resolves it: the real path of the target when it
// exists, else of its nearest existing parent with the rest appended.
std::string real_path_for_check(const std::string& normal);

}  // namespace vexal::ide::shell
