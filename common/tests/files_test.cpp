// Whole-file writes against what a crash or another program leaves in the way: stale
// temporary files of ours, FIFOs where a file should be, and the program's own folder made a
// link.
#include <sys/stat.h>
#include <utime.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <iostream>

#include "common/secure_files.h"
#include "test_support.h"

namespace {

using namespace vexal::testing_support;
namespace pf = vexal::common::platform;

// Runs write_file_replacing and own_folder against real files under the temporary root and home of
// TempHome, and checks both the result and what is left on disk. The fixture adds only a way to
// backdate files, so staleness needs no waiting. The write tests first lay obstacles in the
// target's folder and then write once per target. The folder test is a table: each row builds its
// own layout, and rows that need chown are skipped without root.
class Files : public TempHome {
 protected:
  // Sets access and modification time to now minus the given seconds, so 3600 looks an hour old
  // and 0 looks just written.
  void age(const fs::path& p, int seconds) {
    utimbuf t{};
    t.actime = t.modtime = ::time(nullptr) - seconds;
    ::utime(p.c_str(), &t);
  }
};

TEST_F(Files, StaleTemporariesOfOurNamingGoAtTheNextWriteOfThatFile) {
  const fs::path dir = root / "store";
  fs::create_directories(dir);
  struct Case {
    const char* name;
    int age_s;
    bool removed;
  } cases[] = {
      {".session.json.a1B2c3.tmp", 3600, true},     // a write killed an hour ago
      {".session.json.Zz9yY8.tmp", 0, false},       // a write that may still be running
      {".session.json.toolong7.tmp", 3600, false},  // not our naming
      {".other.json.a1B2c3.tmp", 3600, false},      // another file's
      {"session.json.a1B2c3.tmp", 3600, false},     // not hidden: not ours
  };
  for (const auto& c : cases) {
    spit(dir / c.name, "partial");
    // Must come after spit, because writing the file sets its modification time to now.
    age(dir / c.name, c.age_s);
  }
  // The result is true on an error, so ASSERT_FALSE demands a successful write. This one write has
  // all five leftovers before it, and must remove only the first.
  ASSERT_FALSE(pf::write_file_replacing(dir / "session.json", "{}", pf::WriteOptions{}));
  EXPECT_EQ(slurp(dir / "session.json"), "{}");
  for (const auto& c : cases) EXPECT_EQ(!fs::exists(dir / c.name), c.removed) << c.name;
  // The project files of the user are cleaned the same way.
  spit(dir / ".main.cpp.Q1w2E3.tmp", "partial");
  age(dir / ".main.cpp.Q1w2E3.tmp", 3600);
  ASSERT_FALSE(pf::write_file_replacing(dir / "main.cpp", "int main() {}\n", pf::WriteOptions::user_file()));
  EXPECT_FALSE(fs::exists(dir / ".main.cpp.Q1w2E3.tmp"));
}

TEST_F(Files, AFifoInTheWayFailsAtOnceInsteadOfHanging) {
  const fs::path dir = root / "fifo";
  fs::create_directories(dir);
  // Opening a FIFO for writing normally blocks until a reader opens it, and no reader ever comes
  // here.
  ASSERT_EQ(::mkfifo((dir / "session.json").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir / "notes.txt").c_str(), 0600), 0);
  // Each write runs on its own thread so that wait_for can put a limit on it. The launch policy is
  // explicit because a deferred task would never report ready.
  auto store = std::async(std::launch::async,
                          [&] { return pf::write_file_replacing(dir / "session.json", "{}", pf::WriteOptions{}); });
  auto user = std::async(std::launch::async, [&] {
    return pf::write_file_replacing(dir / "notes.txt", "x", pf::WriteOptions::user_file());
  });
  ASSERT_EQ(store.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the store write hangs";
  ASSERT_EQ(user.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the user-file write hangs";
  // The two option sets refuse differently: the default one with EINVAL, the user-file one with
  // ENXIO, the error a non-blocking open for writing gives on a FIFO without a reader.
  EXPECT_EQ(store.get().value(), EINVAL);
  EXPECT_EQ(user.get().value(), ENXIO);  // nobody reads the FIFO
  struct stat st {};
  ASSERT_EQ(::lstat((dir / "session.json").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));  // refused, not replaced
}

}  // namespace

namespace {

// A stand-in for another user (files are given to it with chown, which needs root).
constexpr uid_t kOtherUser = 65534;
bool can_give_away() { return ::geteuid() == 0; }

}  // namespace

// The program's own folder may be a link the user made; it is followed only to a folder that
// is the user's and that others cannot write, through links of the user's.
TEST_F(Files, OwnFolderFollowsTheUsersLinksAndRefusesOthers) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& dir, const fs::path& elsewhere)> make;
    // The text expected right after the folder's path and a space. {dir} and {elsewhere} stand for
    // paths known only once the case runs.
    std::string error;  // empty: accepted
    bool needs_root = false;
  } cases[] = {
      {"nothing there yet", [](auto&, auto&) {}, ""},
      {"a folder of ours", [](auto& dir, auto&) { fs::create_directory(dir); }, ""},
      {"a link of ours to a private folder of ours",
       [](auto& dir, auto& elsewhere) {
         fs::create_directory(elsewhere);
         // create_directory leaves the mode to the umask, so 0700 is set outright.
         fs::permissions(elsewhere, fs::perms::owner_all);
         fs::create_directory_symlink(elsewhere, dir);
       },
       ""},
      {"two links of ours, the second relative",
       [](auto& dir, auto& elsewhere) {
         fs::create_directory(elsewhere);
         // The target is the bare name "elsewhere", which resolves against the folder holding hop.
         // Resolved against the folder holding dir, it would give home/elsewhere, which does not
         // exist.
         fs::create_directory_symlink(elsewhere.filename(), elsewhere.parent_path() / "hop");
         fs::create_directory_symlink(elsewhere.parent_path() / "hop", dir);
       },
       ""},
      {"a link of ours to a folder anyone may write",
       [](auto& dir, auto& elsewhere) {
         fs::create_directory(elsewhere);
         fs::permissions(elsewhere, fs::perms::all);
         fs::create_directory_symlink(elsewhere, dir);
       },
       "is not used: the folder its link leads to, {elsewhere}, can be written by everyone"},
      {"a link of ours to a file",
       [](auto& dir, auto& elsewhere) {
         spit(elsewhere, "x");
         fs::create_symlink(elsewhere, dir);
       },
       ""},  // the file operations then say "Not a directory"
      {"a link that leads to itself", [](auto& dir, auto&) { fs::create_symlink(dir, dir); },
       "is not used: its links go round in a loop"},
      {"a link owned by another user",
       [](auto& dir, auto& elsewhere) {
         fs::create_directory(elsewhere);
         fs::create_directory_symlink(elsewhere, dir);
         // lchown changes the link itself; chown would follow it and give away elsewhere instead.
         ASSERT_EQ(::lchown(dir.c_str(), kOtherUser, kOtherUser), 0);
       },
       "is not used: it is a link, {dir}, is owned by another user", true},
      {"a link of ours to a link of another user",
       [](auto& dir, auto& elsewhere) {
         fs::create_directory(elsewhere);
         // This path has no placeholder, so the expected text stops just before it.
         const fs::path theirs = elsewhere.parent_path() / "theirs";
         fs::create_directory_symlink(elsewhere, theirs);
         ASSERT_EQ(::lchown(theirs.c_str(), kOtherUser, kOtherUser), 0);
         fs::create_directory_symlink(theirs, dir);
       },
       "is not used: the link it leads to, ", true},
      {"a link of ours to a folder of another user",
       [](auto& dir, auto& elsewhere) {
         fs::create_directory(elsewhere);
         // Private mode leaves the owner as the only ground for refusal.
         fs::permissions(elsewhere, fs::perms::owner_all);
         ASSERT_EQ(::chown(elsewhere.c_str(), kOtherUser, kOtherUser), 0);
         fs::create_directory_symlink(elsewhere, dir);
       },
       "is not used: the folder its link leads to, {elsewhere}, is owned by another user", true},
      {"a folder of another user",
       [](auto& dir, auto&) {
         fs::create_directory(dir);
         ASSERT_EQ(::chown(dir.c_str(), kOtherUser, kOtherUser), 0);
       },
       "is not used: it is owned by another user", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    if (c.needs_root && !can_give_away()) {
      std::cout << "[ note ] not checked without root (chown): " << c.what << "\n";
      continue;
    }
    // A fresh base for each case keeps its links and folders apart from the others'. Only home is
    // created; dir and elsewhere are left for make.
    const fs::path base = root / ("own" + std::to_string(n++));
    fs::create_directories(base / "home");
    const fs::path dir = base / "home" / ".vexal-ide", elsewhere = base / "elsewhere";
    c.make(dir, elsewhere);
    auto got = pf::own_folder(dir);
    std::string want = c.error;
    // Replaces the first occurrence of each placeholder; a text without one stays as it is.
    for (auto [key, value] : {std::pair{"{dir}", dir.string()}, std::pair{"{elsewhere}", elsewhere.string()}})
      if (auto at = want.find(key); at != std::string::npos) want.replace(at, std::string(key).size(), value);
    if (want.empty()) {
      EXPECT_TRUE(got) << c.what << ": " << got.error;
    } else {
      EXPECT_FALSE(got) << c.what;
      // rfind from position 0 tests for a prefix, so the message may go on after the expected
      // text. For the loop case it must start with "<root>/own6/home/.vexal-ide is not used: its
      // links go round in a loop".
      EXPECT_EQ(got.error.rfind(dir.string() + " " + want, 0), 0u) << c.what << ": " << got.error;
    }
  }
}

// Unlike a world-writable folder reached through a link, which is refused, the folder itself is
// accepted and its mode tightened from 0777 to 0700.
TEST_F(Files, OwnFolderMakesAWorldWritableFolderOfOursPrivate) {
  const fs::path dir = home / ".vexal-ide";
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::all);
  auto got = pf::own_folder(dir);
  ASSERT_TRUE(got) << got.error;
  EXPECT_EQ(mode_of(dir) & 0777, 0700u);
}
