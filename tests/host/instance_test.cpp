// The single-instance lock and hand-over, and the deep-link rule for URLs.
#include "platform/single_instance.h"
#include "shell/facilities.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

namespace {

namespace fs = std::filesystem;
using vexal::ide::platform::HandOver;
using vexal::ide::platform::HandOverReader;
using vexal::ide::platform::InstanceClaim;

// Follows a later start's command line on its way to the running instance: packed into a frame,
// sent over a Unix socket, put together again from pieces and given to a handler. The instance
// serves from the GLib main loop, so a test that waits for a client has to turn that loop itself.
// The fixture gives each test a runtime folder and lock id of its own. The last tests cover
// leftovers of a dead process, folders and peers of other users, and which texts count as deep
// links.
TEST(HandOverFrame, SurvivesSeparatorsAndPiecesOfAnySize) {
  HandOver m;
  m.cwd = "/tmp/a|b\nc";
  // A separator, an empty argument and one of 100 KiB: splitting the text on a character would
  // break the first, and the last needs many feeds at the smaller piece sizes.
  m.args = {"/opt/vexal-ide", "vexalide://auth/callback?code=x|y", "", std::string(100 * 1024, 'z')};
  const std::string frame = vexal::ide::platform::encode_hand_over(m);
  for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}, frame.size()}) {
    HandOverReader r;
    HandOverReader::State st = HandOverReader::State::need_more;
    for (size_t i = 0; i < frame.size(); i += piece) {
      // Checked before each piece, so a reader that says done before the last byte fails. With
      // pieces of one byte this covers every cut of the frame.
      ASSERT_EQ(st, HandOverReader::State::need_more) << piece;
      st = r.feed(std::string_view(frame).substr(i, piece));
    }
    ASSERT_EQ(st, HandOverReader::State::done) << piece;
    EXPECT_EQ(r.message().cwd, m.cwd);
    EXPECT_EQ(r.message().args, m.args);
  }
}

TEST(HandOverFrame, OtherKindsAreIgnoredAndBrokenFramesRefused) {
  std::string other = vexal::ide::platform::encode_hand_over({"/", {"x"}});
  other[4] = 7;  // the kind's low byte
  HandOverReader a;
  EXPECT_EQ(a.feed(other), HandOverReader::State::ignored);

  // Read low byte first this is a length of 0x7fffffff. The reader must refuse it on these four
  // bytes alone, without waiting for a body.
  std::string huge("\xff\xff\xff\x7f", 4);
  HandOverReader b;
  EXPECT_EQ(b.feed(huge), HandOverReader::State::bad);

  std::string lying = vexal::ide::platform::encode_hand_over({"/", {"abc"}});
  // The length in front is untouched, so the reader has the whole frame and must answer bad, not
  // need_more, when the strings run out.
  lying[8] = 9;  // says ten strings, holds two
  HandOverReader c;
  EXPECT_EQ(c.feed(lying), HandOverReader::State::bad);
}

// A private runtime folder and a lock name of its own per test.
class Instance : public ::testing::Test {
 protected:
  // mkdtemp fills in the X's in place and makes the folder accessible to its owner only, which the
  // claim requires. The id holds the pid and a counter because the fallback folder lies directly
  // in the shared /tmp.
  void SetUp() override {
    char tmpl[] = "/tmp/vexal-instance-test-XXXXXX";
    runtime_ = mkdtemp(tmpl);
    static int n = 0;
    id_ = "vexal-t" + std::to_string(::getpid()) + "-" + std::to_string(++n);
  }
  // The fallback folder exists only in some tests. The error_code overloads keep a failed removal
  // from throwing.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(runtime_, ec);
    fs::remove_all("/tmp/" + id_ + "-" + std::to_string(::geteuid()), ec);
  }
  InstanceClaim claim(const HandOver& m) {
    return vexal::ide::platform::claim_single_instance(id_, m, runtime_.string());
  }

  // Runs a later start on a thread while this thread serves the main loop.
  InstanceClaim::Role later_start(const HandOver& m) {
    // role is a plain variable: the thread writes it, and this thread reads it only after join.
    std::atomic<bool> finished{false};
    InstanceClaim::Role role{};
    std::thread t([&] {
      role = claim(m).role;
      finished = true;
    });
    // The deadline ends only the turning of the loop; join still waits until the claim returns.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!finished && std::chrono::steady_clock::now() < end) g_main_context_iteration(nullptr, FALSE);
    t.join();
    return role;
  }

  fs::path runtime_;
  std::string id_;
};

TEST_F(Instance, ALaterStartHandsOverItsCommandLineAndIsAnswered) {
  InstanceClaim first = claim({"/", {"prog"}});
  ASSERT_EQ(first.role, InstanceClaim::Role::first) << first.note;
  EXPECT_EQ(first.lock->folder(), (runtime_ / id_).string());
  // The mask drops the bits beyond rwx, so exactly 0700 is asked for.
  EXPECT_EQ(fs::status(first.lock->folder()).permissions() & fs::perms::all, fs::perms::owner_all);
  std::vector<HandOver> got;
  first.lock->serve([&](HandOver m) { got.push_back(std::move(m)); });

  HandOver second{"/work|dir", {"/opt/vexal-ide", "vexalide://auth/callback?code=x"}};
  EXPECT_EQ(later_start(second), InstanceClaim::Role::handed_over);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].cwd, second.cwd);
  EXPECT_EQ(got[0].args, second.args);

  // At its end the instance leaves nothing that answers, and the next start is first.
  const fs::path sock = fs::path(first.lock->folder()) / (id_ + "-si.sock");
  // The socket's path was built beforehand, since folder() can't be asked once the lock is gone.
  first.lock.reset();
  EXPECT_FALSE(fs::exists(sock));
  EXPECT_EQ(claim({"/", {"prog"}}).role, InstanceClaim::Role::first);
}

TEST_F(Instance, ALockLeftByACrashedInstanceDoesNotBlock) {
  // runtime_ and id_ are set before the fork, so the child claims the very lock that the parent
  // claims next.
  pid_t child = fork();
  if (child == 0) {
    InstanceClaim c = claim({"/", {"prog"}});
    _exit(c.role == InstanceClaim::Role::first ? 0 : 1);  // no clean-up: lock file and socket stay
  }
  int status = 0;
  // The child must have ended before the next claim, otherwise it would still count as a running
  // instance.
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(fs::exists(runtime_ / id_ / (id_ + "-si.sock")));
  InstanceClaim next = claim({"/", {"prog"}});
  EXPECT_EQ(next.role, InstanceClaim::Role::first) << next.note;
  // And it serves: the stale socket was replaced.
  std::vector<HandOver> got;
  next.lock->serve([&](HandOver m) { got.push_back(std::move(m)); });
  EXPECT_EQ(later_start({"/", {"prog", "x"}}), InstanceClaim::Role::handed_over);
  EXPECT_EQ(got.size(), 1u);
}

// The two refusals end differently: a runtime folder open to others leads to the fallback folder,
// while a link in the place of the instance's own folder leads to no lock at all.
TEST_F(Instance, FoldersThatAreNotPrivatelyOursAreNotUsed) {
  // A runtime folder others can write to: the fallback under /tmp is used.
  fs::permissions(runtime_, fs::perms::all);
  std::string error;
  EXPECT_EQ(vexal::ide::platform::instance_folder(id_, runtime_.string(), error),
            "/tmp/" + id_ + "-" + std::to_string(::geteuid()));
  // Without this the claim below would go to the fallback folder and never meet the link.
  fs::permissions(runtime_, fs::perms::owner_all);

  // A link planted where the folder goes: no lock, the program runs alone.
  fs::create_directories(runtime_ / "elsewhere");
  fs::create_directory_symlink(runtime_ / "elsewhere", runtime_ / id_);
  InstanceClaim c = claim({"/", {"prog"}});
  EXPECT_EQ(c.role, InstanceClaim::Role::alone);
  EXPECT_NE(c.note.find("is not a folder"), std::string::npos) << c.note;
}

TEST_F(Instance, APeerOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  InstanceClaim first = claim({"/", {"prog"}});
  ASSERT_EQ(first.role, InstanceClaim::Role::first);
  int handled = 0;
  first.lock->serve([&](HandOver) { ++handled; });
  // Let the other user reach the socket, so that only the peer check stands.
  fs::permissions(runtime_, fs::perms::all);
  fs::permissions(first.lock->folder(), fs::perms::all);
  const std::string sock = first.lock->folder() + "/" + id_ + "-si.sock";
  fs::permissions(sock, fs::perms::all);
  pid_t child = fork();
  if (child == 0) {
    // The group goes first: once the user id is no longer root, the process may not change its
    // group. Exit codes 3 and 4 tell a failed set-up from 1, an answer that should not have come.
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(3);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // addr is zeroed and the last byte is left alone, so the path stays terminated even if it is
    // cut.
    std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(4);
    const std::string frame = vexal::ide::platform::encode_hand_over({"/", {"prog", "vexalide://x"}});
    (void)!send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    char ack;
    _exit(read(fd, &ack, 1) == 1 ? 1 : 0);  // 0: closed without an answer
  }
  // If the deadline passes, status is still -1, which WIFEXITED does not take for a normal exit,
  // so the assertion below fails.
  int status = -1;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // WNOHANG keeps this thread turning the main loop. A blocking wait would hang, as the child's
  // read ends only when the instance closes the connection.
  while (waitpid(child, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < end)
    g_main_context_iteration(nullptr, FALSE);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(handled, 0);
}

struct LinkCase {
  const char* text;
  const char* want;  // nullptr: not a deep link
};

class DeepLinkRule : public ::testing::TestWithParam<LinkCase> {};

TEST_P(DeepLinkRule, OnlyConfiguredSchemes) {
  auto got = vexal::ide::shell::parse_deep_link(GetParam().text, {"vexalide"});
  if (!GetParam().want) {
    EXPECT_FALSE(got) << *got;
  } else {
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, GetParam().want);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, DeepLinkRule,
    ::testing::Values(LinkCase{"vexalide://auth/callback?code=x", "vexalide://auth/callback?code=x"},
                      LinkCase{"VEXALIDE://auth/callback?code=x", "vexalide://auth/callback?code=x"},
                      LinkCase{" vexalide://a b\n", "vexalide://a%20b"},
                      LinkCase{"vexalide://\xc3\xa9", "vexalide://%C3%A9"}, LinkCase{"https://example.com/", nullptr},
                      LinkCase{"vexalide", nullptr}, LinkCase{"xvexalide://a", nullptr}, LinkCase{"", nullptr},
                      LinkCase{"://a", nullptr}));

}  // namespace
