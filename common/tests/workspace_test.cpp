// The workspace file commands: write, read and list.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <map>

#include "common/json_strict.h"
#include "common/workspace.h"
#include "test_support.h"

namespace {

using namespace vexal::common::workspace;
using vexal::common::json::Json;
using namespace vexal::testing_support;

class Workspace : public TempHome {
 protected:
  // Gives the absolute path, as a string, of something below this test's root; the commands take
  // strings.
  std::string at(const std::string& rel) const { return (root / rel).string(); }
};

TEST_F(Workspace, WriteAnswersTheSortedRecord) {
  std::string p = at("w/e.txt");
  // The content is one character in two UTF-8 bytes, so the expected count of 2 shows that bytes
  // are counted, not characters.
  auto w = write_workspace_file(p, "\xC3\xA9");
  ASSERT_TRUE(w.ok) << w.error;
  EXPECT_EQ(w.json, R"({"bytes":2,"path":")" + p + R"(","success":true})");
  EXPECT_EQ(slurp(p), "\xC3\xA9");
}

// The cases show that an empty content truncates, missing parent folders are made and line endings
// stay as given. The path with a NUL is built with its length of 8, or it would end after "nul".
TEST_F(Workspace, WriteTableOfOutcomes) {
  spit(at("old.txt"), "old content that is longer");
  spit(at("afile"), "x");
  struct {
    std::string path, content;
    bool ok;
    std::string expect;  // content on disk, or the error text
  } cases[] = {
      {at("old.txt"), "", true, ""},
      {at("deep/er/and/deeper/f.txt"), "line1\r\nline2\n", true, "line1\r\nline2\n"},
      {at("afile/child.txt"), "x", false,
       "Failed to write file '" + at("afile/child.txt") + "': Not a directory (os error 20)"},
      {at("w/dir"), "x", true, "x"},
      {std::string("nul\0path", 8), "x", false,
       "Failed to write file '" + std::string("nul\0path", 8) + "': file name contained an unexpected NUL byte"},
  };
  for (const auto& c : cases) {
    auto w = write_workspace_file(c.path, c.content);
    EXPECT_EQ(w.ok, c.ok) << c.path << " " << w.error;
    if (c.ok) {
      EXPECT_EQ(Json::parse(w.json)["bytes"], c.content.size());
      // For a write that succeeds, expect holds the content on disk; for one that fails, the whole
      // error text.
      EXPECT_EQ(slurp(c.path), c.expect);
    } else {
      EXPECT_EQ(w.error, c.expect);
    }
  }
  fs::create_directories(at("isdir"));
  EXPECT_EQ(write_workspace_file(at("isdir"), "x").error,
            "Failed to write file '" + at("isdir") + "': Is a directory (os error 21)");
}

TEST_F(Workspace, WriteThroughALinkUpdatesTheTargetAndKeepsModes) {
  spit(at("real/script.sh"), "#!/bin/sh\necho old\n");
  ::chmod(at("real/script.sh").c_str(), 0755);
  // The target is relative, so it is looked up from the link's folder, which is root, and not from
  // the working folder.
  fs::create_symlink("real/script.sh", at("link.sh"));
  auto w = write_workspace_file(at("link.sh"), "#!/bin/sh\necho new\n");
  ASSERT_TRUE(w.ok) << w.error;
  // A write that replaced the path itself would leave a plain file here and the script unchanged.
  EXPECT_TRUE(fs::is_symlink(at("link.sh")));
  EXPECT_EQ(slurp(at("real/script.sh")), "#!/bin/sh\necho new\n");
  EXPECT_EQ(mode_of(at("real/script.sh")), 0755u);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(at("real")), fs::directory_iterator()), 1);
}

TEST_F(Workspace, NewFileGetsTheUsualModeLessUmask) {
  // The umask belongs to the whole process, so the old one is put back after the write. With 022,
  // the usual 0666 becomes 0644.
  mode_t old = ::umask(022);
  ASSERT_TRUE(write_workspace_file(at("n.txt"), "x").ok);
  ::umask(old);
  EXPECT_EQ(mode_of(at("n.txt")), 0644u);
}

TEST_F(Workspace, FailedWriteKeepsTheOldContent) {
  spit(at("keep.txt"), "precious");
  // The limit is set in a forked child because it holds for the whole process, and an ordinary
  // user cannot raise a hard limit again.
  int status = in_child([&] {
    // By default this signal ends the process when the limit is passed; ignored, the write fails
    // with an error that the command can report.
    std::signal(SIGXFSZ, SIG_IGN);
    // 4096 bytes against a limit of 1024 makes the write fail after it could have begun, which is
    // when the old content would be at risk.
    rlimit lim{1024, 1024};
    setrlimit(RLIMIT_FSIZE, &lim);
    auto w = write_workspace_file(at("keep.txt"), std::string(4096, 'y'));
    // A failed expectation in the child would not reach the parent's test result, so the outcome
    // travels as the exit status.
    return !w.ok && w.error == "Failed to write file '" + at("keep.txt") + "': File too large (os error 27)" ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(slurp(at("keep.txt")), "precious");
}

TEST_F(Workspace, ReadAnswersContentUnchanged) {
  spit(at("bom.txt"), "\xEF\xBB\xBFhi\r\n");
  auto r = read_workspace_file(at("bom.txt"));
  ASSERT_TRUE(r.ok) << r.error;
  // The byte order mark comes back as part of the content, and the line ending is not converted,
  // merely escaped for JSON.
  EXPECT_EQ(r.json, "{\"content\":\"\xEF\xBB\xBFhi\\r\\n\",\"path\":\"" + at("bom.txt") + "\"}");
  spit(at("empty.txt"), "");
  EXPECT_EQ(Json::parse(read_workspace_file(at("empty.txt")).json)["content"], "");
}

TEST_F(Workspace, ReadRefusals) {
  // The length is given because every second byte of this UTF-16 text is zero. Its first byte,
  // 0xFF, cannot occur in UTF-8.
  spit(at("utf16.txt"), std::string("\xFF\xFEh\0i\0", 6));
  fs::create_directories(at("folder"));
  // Nothing ever writes to this pipe, so an ordinary blocking open for reading would hang the test
  // instead of giving an error.
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  // A sparse file over the limit costs no disk.
  { std::ofstream big(at("big.bin")); }
  // One byte over the limit is the smallest size that must be refused.
  fs::resize_file(at("big.bin"), kMaxReadBytes + 1);
  struct {
    std::string path, reason;
  } cases[] = {
      {at("utf16.txt"), "stream did not contain valid UTF-8"},
      {at("folder"), "Is a directory (os error 21)"},
      {at("fifo"), "not a regular file"},
      {"/dev/zero", "not a regular file"},
      {at("missing"), "No such file or directory (os error 2)"},
      {at("big.bin"), "file is larger than 64 MiB"},
      {"", "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    auto r = read_workspace_file(c.path);
    EXPECT_FALSE(r.ok) << c.path;
    EXPECT_EQ(r.error, "Failed to read file '" + c.path + "': " + c.reason);
  }
}

TEST_F(Workspace, ListGivesOneLevelWithLinksAsNonFolders) {
  fs::create_directories(at("l/sub"));
  spit(at("l/file.txt"), "x");
  fs::create_symlink(at("l/sub"), at("l/link-to-sub"));
  // 0xFF is not valid UTF-8 and cannot stand in JSON as it is; the answer shows U+FFFD in its
  // place, the three bytes EF BF BD expected below.
  spit(at("l/") + "bad\xFFname", "x");
  auto r = list_workspace_dir(at("l"));
  ASSERT_TRUE(r.ok) << r.error;
  Json got = Json::parse(r.json);
  EXPECT_EQ(got["path"], at("l"));
  // A map makes the comparison independent of the order in which the entries are listed.
  std::map<std::string, bool> entries;
  for (const auto& e : got["entries"]) entries[e["name"]] = e["isDirectory"];
  std::map<std::string, bool> expected = {
      {"sub", true}, {"file.txt", false}, {"link-to-sub", false}, {"bad\xEF\xBF\xBDname", false}};
  EXPECT_EQ(entries, expected);
  // The text {"entries":[ is 12 characters long, so the first entry starts at index 12, and
  // isDirectory sorts before name.
  EXPECT_EQ(r.json.find("{\"isDirectory\":"), 12u) << r.json;  // keys sorted
}

TEST_F(Workspace, ListRefusals) {
  fs::create_directories(at("empty"));
  // An empty folder is a success with an empty list, not an error.
  EXPECT_EQ(list_workspace_dir(at("empty")).json, R"({"entries":[],"path":")" + at("empty") + "\"}");
  spit(at("f"), "x");
  struct {
    std::string path, reason;
  } cases[] = {
      {"", "No such file or directory (os error 2)"},
      {at("f"), "Not a directory (os error 20)"},
      {at("nope"), "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    auto r = list_workspace_dir(c.path);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "Failed to list directory '" + c.path + "': " + c.reason);
  }
}

// The tree's answer in short: one line per folder listed, "at: entry entry/ …"
// (a folder's name ends in "/"), or "at: !error".
std::vector<std::string> tree_lines(const std::string& json) {
  std::vector<std::string> out;
  const Json answer = Json::parse(json);
  for (const auto& f : answer["folders"]) {
    std::string line;
    // The path comes as a list of names. For the root it is empty, so its line starts with ":";
    // the names a and z give "a/z".
    for (const auto& name : f["at"]) line += (line.empty() ? "" : "/") + name.get<std::string>();
    line += ":";
    // A folder carries either an error or its entries; one that could not be listed still takes
    // its place in the answer.
    if (f.contains("error")) {
      line += " !" + f["error"].get<std::string>();
    } else {
      for (const auto& e : f["entries"])
        line += " " + e["name"].get<std::string>() + (e["isDirectory"].get<bool>() ? "/" : "");
    }
    out.push_back(line);
  }
  return out;
}

TEST_F(Workspace, TreeListsWhatTheWalkEntersInItsOrder) {
  spit(at("p/B/x.ts"), "");
  spit(at("p/a/y.ts"), "");
  spit(at("p/a/z/w.ts"), "");
  spit(at("p/.git/HEAD"), "");
  spit(at("p/node_modules/m/i.js"), "");
  spit(at("p/.env"), "");
  spit(at("p/top.ts"), "");
  fs::create_symlink(at("p/a"), at("p/link-to-a"));
  // The last argument names folders to skip; .git is not in it and is left out for being hidden.
  auto r = list_workspace_tree(at("p"), 2000, {"node_modules"});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(Json::parse(r.json)["path"], at("p"));
  // Hidden and skipped folders are listed in their parent but not entered; a link is no folder.
  std::vector<std::string> want{": .git/ a/ B/ node_modules/ .env link-to-a top.ts", "a: z/ y.ts", "a/z: w.ts",
                                "B: x.ts"};
  // The order is part of the check: folders before files, and a before B, which plain byte order
  // would reverse. The walk goes depth first, so a/z comes before B.
  EXPECT_EQ(tree_lines(r.json), want);
}

TEST_F(Workspace, TreeStopsWhereTheWalkStops) {
  for (const char* f : {"p/s1/1", "p/s1/2", "p/s2/1", "p/s2/2", "p/s3/1", "p/r"}) spit(at(f), "");
  struct {
    // Counts files. With 3, s1 brings the count to 2, s2 is still entered and brings it to 4, and
    // s3 is not. With 2, the walk ends after s1, and with 0 not even the root is listed.
    std::uint64_t limit;
    // Counts listed entries, folders included. With 5, the root gives 4 and s1 makes 6, which
    // passes the bound; s1 is still given whole and nothing follows it.
    std::size_t max_entries;
    std::vector<std::string> want;
  } cases[] = {
      // A folder is listed while fewer than the limit were counted; its files count after its subfolders.
      {3, kMaxTreeEntries, {": s1/ s2/ s3/ r", "s1: 1 2", "s2: 1 2"}},
      {2, kMaxTreeEntries, {": s1/ s2/ s3/ r", "s1: 1 2"}},
      {0, kMaxTreeEntries, {}},
      {100, kMaxTreeEntries, {": s1/ s2/ s3/ r", "s1: 1 2", "s2: 1 2", "s3: 1"}},
      // A bounded answer holds whole listings, up to the first past the bound.
      {100, 5, {": s1/ s2/ s3/ r", "s1: 1 2"}},
  };
  for (const auto& c : cases) {
    auto r = list_workspace_tree(at("p"), c.limit, {}, c.max_entries);
    // Stopping early is not a failure: the answer is ok even when it holds no folder at all.
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(tree_lines(r.json), c.want) << "limit " << c.limit << ", bound " << c.max_entries;
  }
}

TEST_F(Workspace, TreeRefusals) {
  spit(at("f"), "x");
  for (const std::string& path : {std::string(), at("f"), at("nope")}) {
    auto tree = list_workspace_tree(path, 10, {});
    auto dir = list_workspace_dir(path);
    EXPECT_FALSE(tree.ok);
    // The root of a tree is refused with the very text that listing it as a single folder gives,
    // so the two commands must change together.
    EXPECT_EQ(tree.error, dir.error) << path;
  }
  // The program's own folders below the root are refused, each in its place.
  fs::create_directories(data / "vexal-ide" / "WebKit");
  fs::create_directories(config / "vexal-ide");
  // The tree's root is an ordinary folder, so the call succeeds and the refusals show up as errors
  // of single folders inside the answer.
  auto r = list_workspace_tree(root.string(), 100, {});
  ASSERT_TRUE(r.ok) << r.error;
  int refused = 0;
  for (const auto& line : tree_lines(r.json)) {
    if (line.find(": !Failed to list directory '" + root.string()) == std::string::npos) continue;
    EXPECT_NE(line.find("the file tools do not read or write there"), std::string::npos) << line;
    ++refused;
  }
  // One for the folder in data and one for that in config. WebKit adds none, because its parent is
  // refused and never entered.
  EXPECT_EQ(refused, 2) << r.json;
  // When the private folder is itself the root of the tree, the whole call fails.
  EXPECT_FALSE(list_workspace_tree((data / "vexal-ide").string(), 10, {}).ok);
}

TEST_F(Workspace, RelativePathsUseTheWorkingFolder) {
  auto cwd = fs::current_path();
  fs::current_path(root);
  auto w = write_workspace_file("bare.txt", "b");
  auto r = read_workspace_file("bare.txt");
  // The working folder is restored before the first ASSERT, which would leave the test early, and
  // before TearDown removes root.
  fs::current_path(cwd);
  ASSERT_TRUE(w.ok) << w.error;
  // The answer repeats the path as the caller gave it and does not make it absolute.
  EXPECT_EQ(Json::parse(w.json)["path"], "bare.txt");
  EXPECT_EQ(slurp(root / "bare.txt"), "b");
  EXPECT_EQ(Json::parse(r.json)["content"], "b");
}

}  // namespace
