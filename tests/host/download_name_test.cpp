// Names and places of the page's downloads (a code block saved from the chat).
#include "shell/download_name.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using vexal::ide::shell::safe_download_name;
using vexal::ide::shell::unique_download_path;

// Feeds suggested names to the cleaning function, then asks the path function for a free place in
// a made-up folder. Whether a path is taken is answered by a lambda over a set, so no file has to
// exist.
TEST(DownloadName, KeepsOnePlainFileName) {
  const struct {
    const char* suggested;
    const char* name;
  } cases[] = {
      {"code.py", "code.py"},
      {"../../.bashrc", "bashrc"},
      {"/etc/passwd", "passwd"},
      {"a\\b\\c.txt", "c.txt"},
      {"..", "download"},
      {"", "download"},
      {"  spaced name.md  ", "spaced name.md"},
      {"line\nbreak\t.txt", "linebreak.txt"},
      {"déjà vu.txt", "déjà vu.txt"},
  };
  // Folder parts go under either slash, as do leading dots, outer spaces and control characters.
  // If nothing remains, as with "..", the name becomes "download".
  for (const auto& c : cases) EXPECT_EQ(safe_download_name(c.suggested), c.name) << c.suggested;
}

TEST(DownloadName, NumbersANameThatIsTaken) {
  std::set<std::filesystem::path> taken{"/d/code.py", "/d/code (1).py", "/d/Makefile", "/d/plan.md"};
  auto is_taken = [&](const std::filesystem::path& p) { return taken.count(p) > 0; };
  // The number goes before the extension and counts up past taken ones: (1) exists, so (2).
  EXPECT_EQ(unique_download_path("/d", "code.py", is_taken), std::filesystem::path("/d/code (2).py"));
  EXPECT_EQ(unique_download_path("/d", "Makefile", is_taken), std::filesystem::path("/d/Makefile (1)"));
  EXPECT_EQ(unique_download_path("/d", "new.ts", is_taken), std::filesystem::path("/d/new.ts"));
  // With every candidate taken the search must give up, not loop.
  EXPECT_EQ(unique_download_path("/d", "x", [](const auto&) { return true; }), std::nullopt);
}

}  // namespace
