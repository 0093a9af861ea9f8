// Whole-file writes against what a crash or another program leaves in the way: stale
// temporary files of ours, and FIFOs where a file should be.
#include <sys/stat.h>
#include <utime.h>

#include <cerrno>
#include <chrono>
#include <future>

#include "platform/secure_files.h"
#include "test_support.h"

namespace {

using namespace vexal::testing_support;
namespace pf = vexal::platform;

class Files : public TempHome {
 protected:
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
    age(dir / c.name, c.age_s);
  }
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
  ASSERT_EQ(::mkfifo((dir / "session.json").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir / "notes.txt").c_str(), 0600), 0);
  auto store = std::async(std::launch::async,
                          [&] { return pf::write_file_replacing(dir / "session.json", "{}", pf::WriteOptions{}); });
  auto user = std::async(std::launch::async, [&] {
    return pf::write_file_replacing(dir / "notes.txt", "x", pf::WriteOptions::user_file());
  });
  ASSERT_EQ(store.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the store write hangs";
  ASSERT_EQ(user.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the user-file write hangs";
  EXPECT_EQ(store.get().value(), EINVAL);
  EXPECT_EQ(user.get().value(), ENXIO);  // nobody reads the FIFO
  struct stat st {};
  ASSERT_EQ(::lstat((dir / "session.json").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));  // refused, not replaced
}

}  // namespace
