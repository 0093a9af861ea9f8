// The host's path decisions: lexical normalisation (what remains is absolute and plain, or
// refused), scope patterns, where a path leads for the private-folder check (links followed
// as far as this machine has them), and the plain file name of a download.
#include "common/private_state.h"
#include "fuzz_support.h"
#include "shell/download_name.h"
#include "shell/fs_scope.h"

using namespace vexal;
using namespace vexal::ide;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [pattern, path] = fuzz::split_at_nul(fuzz::text_of(data, size));

  const std::string normal = shell::normalise_path(path);
  if (!normal.empty()) {
    fuzz::expect(normal[0] == '/', "a normal path is absolute");
    fuzz::expect(normal == "/" || normal.back() != '/', "no trailing slash");
    fuzz::expect(normal.find("//") == std::string::npos, "no empty component");
    fuzz::expect((normal + "/").find("/./") == std::string::npos && (normal + "/").find("/../") == std::string::npos,
                 "no . or .. component");
    fuzz::expect(shell::normalise_path(normal) == normal, "normalising is stable");
  }

  // Patterns come from the access list and from picked folders, which hold at most one "**";
  // matching many of them is exponential by design and is not outside input.
  std::size_t globstars = 0;
  for (std::size_t at = 0; (at = pattern.find("**", at)) != std::string_view::npos; at += 2) ++globstars;
  if (globstars <= 2 && pattern.size() < 512 && path.size() < 512) {
    (void)shell::path_pattern_matches(pattern, path);
    if (!normal.empty()) fuzz::expect(shell::path_pattern_matches("/**", normal), "/** matches every absolute path");
  }

  const std::string resolved =
      common::workspace::resolve_path(path, pattern.empty() || pattern[0] != '/' ? "/" : pattern);
  fuzz::expect(!resolved.empty() && resolved[0] == '/', "a resolved path is absolute");
  fuzz::expect(resolved == "/" || resolved.back() != '/', "a resolved path has no trailing slash");
  fuzz::expect(resolved.find("//") == std::string::npos, "a resolved path has no empty component");
  fuzz::expect((resolved + "/").find("/./") == std::string::npos && (resolved + "/").find("/../") == std::string::npos,
               "a resolved path has no . or .. component");
  fuzz::expect(
      common::workspace::path_within(resolved, resolved) && common::workspace::path_within(resolved + "/x", resolved),
      "a path is within itself and holds what is below it");

  const std::string name = shell::safe_download_name(fuzz::text_of(data, size));
  fuzz::expect(!name.empty(), "a download has a name");
  fuzz::expect(name.find_first_of("/\\") == std::string::npos, "a download name is one component");
  fuzz::expect(name[0] != '.' && name[0] != ' ', "a download name does not start with a dot or blank");
  for (unsigned char c : name) fuzz::expect(c >= 0x20 && c != 0x7f, "no control character in a download name");
  return 0;
}
