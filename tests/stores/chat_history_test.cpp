// The chat-history store and the session list.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <functional>
#include <future>

#include "common/json_strict.h"
#include "common/secure_files.h"
#include "lib/chat_history.h"
#include "lib/serial_executor.h"
#include "test_support.h"

namespace {

using namespace vexal::ide::chat_history;
using vexal::common::json::Json;
using namespace vexal::testing_support;

// Runs the chat-history store against real files: a test saves through the store or plants raw
// bytes with spit, then compares the answers with what lies on disk. ChatStore supplies the paths
// and the sorted file names; SessionList adds the parsed session list and settable file times, and
// KeptSave adds saves that build on the stored file. The one-pass summary and the one-pass save
// are held against the general path on the same input. Order matters within the KeptSave tests,
// since the store remembers which file this process last wrote or read.
class ChatStore : public TempHome {
 protected:
  fs::path dir() const { return data / "vexal-ide" / "chat-history"; }
  // Takes the file stem, not the session id; an id with other characters has to go through
  // sanitize_session_id first, as WriteCall does.
  fs::path messages(const std::string& stem) const { return dir() / (stem + ".json"); }
  // A folder that does not exist gives an empty list instead of an exception, so a test can ask
  // before anything was written. Folder order is arbitrary, hence the sort before names are
  // compared.
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    if (!fs::exists(dir())) return out;
    for (const auto& e : fs::directory_iterator(dir())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

struct StemCase {
  const char* id;
  const char* stem;
};

class SessionIdStem : public ::testing::TestWithParam<StemCase> {};

// Characters outside the alphabet are dropped, not replaced: "../../etc/x" becomes "etcx", and
// both bytes of a two-byte letter go. An id with nothing left becomes "default", so "", "..." and
// "default" all share the same files.
TEST_P(SessionIdStem, KeepsOnlyTheIdAlphabet) { EXPECT_EQ(sanitize_session_id(GetParam().id), GetParam().stem); }

INSTANTIATE_TEST_SUITE_P(Table, SessionIdStem,
                         ::testing::Values(StemCase{"Ab_9-z", "Ab_9-z"}, StemCase{"../../etc/x", "etcx"},
                                           StemCase{"a\\b:c.d e", "abcde"}, StemCase{"s\xC3\xA9same1", "ssame1"},
                                           StemCase{"", "default"}, StemCase{"...", "default"},
                                           StemCase{"default", "default"}));

// The absolute id matters most here: joining a folder with a path that starts with a slash would
// discard the folder. Cleaning the id before the join keeps the parent equal to dir().
TEST_F(ChatStore, PathsStayDirectlyInTheFolder) {
  for (const char* id : {"../../etc/passwd", "/abs/path", "..", "a/b"}) {
    auto p = chat_messages_path(id);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->parent_path(), dir()) << id;
  }
  // The title and project files use the same stem as the messages and differ only in the
  // extension.
  EXPECT_EQ(chat_title_path("x")->filename(), "x.title");
  EXPECT_EQ(chat_project_path("")->filename(), "default.project");
}

// The stored text has sorted keys and no spaces, so role, content, createdAt comes back as
// content, createdAt, role. A successful write answers with the JSON text "null", and folder and
// file are open to their owner only.
TEST_F(ChatStore, WriteStoresCompactSortedArrayAndReadsItBack) {
  auto w = write_chat_history("s1", Json::parse(R"([{"role":"user","content":"hi","createdAt":1}])"));
  ASSERT_TRUE(w.ok) << w.error;
  EXPECT_EQ(w.json, "null");
  EXPECT_EQ(slurp(messages("s1")), R"([{"content":"hi","createdAt":1,"role":"user"}])");
  auto r = read_chat_history("s1");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.json, R"([{"content":"hi","createdAt":1,"role":"user"}])");
  EXPECT_EQ(mode_of(dir()), 0700u);
  EXPECT_EQ(mode_of(messages("s1")), 0600u);
}

TEST_F(ChatStore, EmptyListIsTwoBytes) {
  ASSERT_TRUE(write_chat_history("e", Json::array()).ok);
  EXPECT_EQ(slurp(messages("e")), "[]");
  EXPECT_EQ(read_chat_history("e").json, "[]");
}

// Reading must have no side effect: neither the history folder nor its parent may appear.
TEST_F(ChatStore, MissingFileReadsEmptyWithoutCreatingTheFolder) {
  auto r = read_chat_history("nothing");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.json, "[]");
  EXPECT_FALSE(fs::exists(dir()));
  EXPECT_FALSE(fs::exists(data / "vexal-ide"));
}

struct FileCase {
  const char* name;
  std::string content;
  const char* read_as;  // nullptr: refused
};

class MessageFile : public ChatStore, public ::testing::WithParamInterface<FileCase> {};

// An accepted file is answered in compact form, so " \t\r\n[1] \n" reads as "[1]", and gets no
// copy. A refused file keeps its bytes, and the same bytes are also put into a copy ending in
// .unreadable.
TEST_P(MessageFile, ReadsOnlyOneStrictArray) {
  const auto& c = GetParam();
  spit(messages("s"), c.content);
  auto r = read_chat_history("s");
  if (c.read_as) {
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.json, c.read_as);
    EXPECT_FALSE(fs::exists(dir() / "s.json.unreadable"));
  } else {
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.error.empty());
    EXPECT_EQ(slurp(messages("s")), c.content);  // left as it is
    EXPECT_EQ(slurp(dir() / "s.json.unreadable"), c.content);
  }
}

// Some rows are close to valid: the lone surrogate is well-formed JSON syntax but has no UTF-8
// form, and C3 28 starts a two-byte character without finishing it. The depth row is one level
// past the limit. The names become test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, MessageFile,
    ::testing::Values(FileCase{"line_end", "[]\n", "[]"}, FileCase{"white_space", " \t\r\n[1] \n", "[1]"},
                      FileCase{"array_of_values", R"([1, "a", null, {"b": [true]}])", R"([1,"a",null,{"b":[true]}])"},
                      FileCase{"empty", "", nullptr}, FileCase{"bom", "\xEF\xBB\xBF[]", nullptr},
                      FileCase{"trailing", "[] x", nullptr}, FileCase{"object", "{}", nullptr},
                      FileCase{"trailing_comma", "[1,]", nullptr}, FileCase{"invalid_utf8", "[\"\xC3\x28\"]", nullptr},
                      FileCase{"lone_surrogate", "[\"\\ud800\"]", nullptr},
                      FileCase{"depth_128", nested_arrays(128), nullptr},
                      FileCase{"cut_short", R"([{"content":"hel)", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// The other side of the depth_128 row: 127 levels still read, which pins the limit exactly.
TEST_F(ChatStore, DeepestReadableFileReadsBack) {
  spit(messages("d"), nested_arrays(127));
  auto r = read_chat_history("d");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.json, nested_arrays(127));
}

// Writer and reader must share the depth limit, otherwise a save could succeed and leave a
// conversation that cannot be opened again. The refused save leaves the 127-level file in place.
TEST_F(ChatStore, NothingDeeperThanTheReaderAcceptsIsWritten) {
  auto ok = write_chat_history("d", Json::parse(nested_arrays(127)));
  ASSERT_TRUE(ok.ok) << ok.error;
  EXPECT_TRUE(read_chat_history("d").ok);
  auto too_deep = write_chat_history("d", Json::parse(nested_arrays(128)));
  EXPECT_FALSE(too_deep.ok);
  EXPECT_EQ(slurp(messages("d")), nested_arrays(127));
}

// The second broken content "[2," does not replace the copy of the first, "[1,", so the earliest
// bytes are the ones kept. Clearing removes the copy together with the conversation.
TEST_F(ChatStore, UnreadableCopyIsMadeOnceAndClearedWithTheConversation) {
  spit(messages("c"), "[1,");
  EXPECT_FALSE(read_chat_history("c").ok);
  spit(messages("c"), "[2,");
  EXPECT_FALSE(read_chat_history("c").ok);
  EXPECT_EQ(slurp(dir() / "c.json.unreadable"), "[1,");
  ASSERT_TRUE(clear_chat_history("c").ok);
  EXPECT_TRUE(files().empty()) << files().size();
}

// A link to itself fails with error 40 and a folder in place of the file with error 21. Answered
// as "[]", either would look like a conversation without messages.
TEST_F(ChatStore, ReadErrorOtherThanMissingIsNotAnEmptyHistory) {
  fs::create_directories(dir());
  fs::create_symlink("loop.json", dir() / "loop.json");
  auto r = read_chat_history("loop");
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find("(os error 40)"), std::string::npos) << r.error;
  fs::create_directories(dir() / "folder.json");
  EXPECT_EQ(read_chat_history("folder").error, "Is a directory (os error 21)");
}

// The 64 KiB file size limit stops a 256 KiB save partway with error 27. It is set in a child
// because a lowered hard limit would stay on the whole test process. SIGXFSZ must be ignored
// there, since its default action kills the process before the write can report the error. The
// final file list shows that the partial temporary file was removed too.
TEST_F(ChatStore, FailedWriteLeavesTheOldFileByteIdentical) {
  const std::string old = R"([{"content":"old"}])";
  ASSERT_TRUE(write_chat_history("big", Json::parse(old)).ok);
  Json huge = Json::array({Json::object({{"content", std::string(256 * 1024, 'x')}})});
  int status = in_child([&] {
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{64 * 1024, 64 * 1024};
    setrlimit(RLIMIT_FSIZE, &lim);
    auto w = write_chat_history("big", huge);
    // Exit status 0 is the expected error, 1 a save that wrongly succeeded, and 2 some other
    // error.
    return w.ok ? 1 : (w.error.find("(os error 27)") != std::string::npos ? 0 : 2);
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(slurp(messages("big")), old);
  EXPECT_EQ(files(), (std::vector<std::string>{"big.json"}));
}

// The hook ends the child after the temporary file exists but before it replaces the old one.
// _Exit runs no destructors or exit handlers, so nothing cleans up, as in a real crash. The hook
// is set inside the child and does not reach the other tests.
TEST_F(ChatStore, CrashBeforeTheRenameKeepsTheOldFileAndTheListIgnoresTheTemporary) {
  const std::string old = R"([{"content":"old","createdAt":5,"role":"user"}])";
  ASSERT_TRUE(write_chat_history("k", Json::parse(old)).ok);
  int status = in_child([] {
    vexal::common::platform::test_hooks::before_rename = [] { ::_Exit(7); };
    write_chat_history("k", Json::parse(R"([{"content":"new"}])"));
    return 0;
  });
  EXPECT_EQ(status, 7);
  EXPECT_EQ(slurp(messages("k")), old);
  EXPECT_EQ(files().size(), 2u);  // the old file and the stray temporary
  auto list = list_chat_sessions();
  ASSERT_TRUE(list.ok);
  EXPECT_EQ(list.json, R"([{"id":"k","title":"old","projectName":null,"projectPath":null,"updatedAtMs":5}])");
  // Clearing the conversation takes the stray temporary with it, and only its own.
  spit(dir() / ".kk.json.abcdef.tmp", "other stem");
  // The planted name also starts with ".k", so the match has to include the dot after the stem:
  // ".k." is this conversation's, ".kk." is not.
  ASSERT_TRUE(clear_chat_history("k").ok);
  EXPECT_EQ(files(), (std::vector<std::string>{".kk.json.abcdef.tmp"}));
}

// Posts 200 saves whose lists vary from one to seven messages, so a save out of order would show
// in the length as well as the content. The last has i = 199, and 199 % 7 is 3, which makes four
// messages.
TEST_F(ChatStore, SavesOnTheSerialWorkerApplyInCallOrder) {
  {
    vexal::ide::SerialExecutor worker;
    for (int i = 0; i < 200; ++i) {
      Json list = Json::array();
      for (int k = 0; k <= i % 7; ++k) list.push_back(Json::object({{"content", std::to_string(i)}}));
      // The list is captured by value because the loop's own object is gone by the time the worker
      // runs the task.
      worker.post([list] { write_chat_history("order", list); });
    }
    std::promise<std::string> read;
    // The read goes through the same worker, so it runs after all the saves posted before it.
    worker.post([&] { read.set_value(read_chat_history("order").json); });
    auto got = read.get_future().get();
    EXPECT_EQ(Json::parse(got).size(), 199u % 7 + 1);
    EXPECT_EQ(Json::parse(got)[0]["content"], "199");
  }
}

// If the exception ended the worker, the second task would not fulfil the promise. The promise is
// declared outside the block so that it outlives the worker that sets it.
TEST(SerialExecutorTest, AThrowingTaskDoesNotStopTheWorker) {
  std::promise<int> done;
  {
    vexal::ide::SerialExecutor worker;
    worker.post([] { throw std::runtime_error("boom"); });
    worker.post([&] { done.set_value(1); });
  }
  EXPECT_EQ(done.get_future().get(), 1);
}

// "ab" begins with "a", so removal by bare prefix would take its file as well. Clearing an id that
// was never stored succeeds, and the folder itself stays.
TEST_F(ChatStore, ClearRemovesAllFilesOfTheStemAndNoOthers) {
  ASSERT_TRUE(write_chat_history("a", Json::array({1})).ok);
  ASSERT_TRUE(set_chat_title("a", "t").ok);
  ASSERT_TRUE(set_chat_project("a", "p", std::nullopt).ok);
  ASSERT_TRUE(write_chat_history("ab", Json::array({1})).ok);
  EXPECT_EQ(clear_chat_history("a").json, "null");
  EXPECT_EQ(files(), (std::vector<std::string>{"ab.json"}));
  EXPECT_TRUE(clear_chat_history("never-stored").ok);
  EXPECT_TRUE(fs::exists(dir()));
}

// A folder named x.title cannot be removed as a file, which makes one of the removals fail. The
// messages and the project must still go, and the failure must still reach the caller.
TEST_F(ChatStore, ClearGoesOnAfterAFailedRemovalAndReportsIt) {
  ASSERT_TRUE(write_chat_history("x", Json::array({1})).ok);
  ASSERT_TRUE(set_chat_project("x", "p", "/p").ok);
  fs::create_directories(dir() / "x.title" / "inside");
  auto c = clear_chat_history("x");
  EXPECT_FALSE(c.ok);
  EXPECT_EQ(c.error, "Is a directory (os error 21)");
  EXPECT_FALSE(fs::exists(messages("x")));
  EXPECT_FALSE(fs::exists(dir() / "x.project"));
}

// U+3000 and U+00A0 count as white space and are trimmed; U+200B, the zero-width space, does not
// and stays. A title of white space alone is stored as an empty file, not as a missing one.
TEST_F(ChatStore, TitleIsTrimmedWithUnicodeWhiteSpace) {
  struct {
    const char* in;
    const char* stored;
  } cases[] = {{"\xE3\x80\x80 Title \xC2\xA0\n", "Title"},
               {"\xE2\x80\x8BX\xE2\x80\x8B", "\xE2\x80\x8BX\xE2\x80\x8B"},
               {"  \n", ""}};
  for (const auto& c : cases) {
    ASSERT_TRUE(set_chat_title("t", c.in).ok);
    ASSERT_TRUE(fs::exists(dir() / "t.title"));
    EXPECT_EQ(slurp(dir() / "t.title"), c.stored);
  }
  // A shorter title after a longer one must leave none of the old text behind.
  ASSERT_TRUE(set_chat_title("t", "a much longer title").ok);
  ASSERT_TRUE(set_chat_title("t", "short").ok);
  EXPECT_EQ(slurp(dir() / "t.title"), "short");
}

// Only the name is trimmed, since spaces at the ends of a path can be part of it. A missing path
// is stored as null and an empty one as "", so the two stay distinct.
TEST_F(ChatStore, ProjectTrimsTheNameAndKeepsThePath) {
  ASSERT_TRUE(set_chat_project("p", "  name \n", std::string(" /a b ")).ok);
  EXPECT_EQ(slurp(dir() / "p.project"), R"({"projectName":"name","projectPath":" /a b "})");
  ASSERT_TRUE(set_chat_project("p", "n", std::nullopt).ok);
  EXPECT_EQ(slurp(dir() / "p.project"), R"({"projectName":"n","projectPath":null})");
  ASSERT_TRUE(set_chat_project("p", "n", std::string()).ok);
  EXPECT_EQ(slurp(dir() / "p.project"), R"({"projectName":"n","projectPath":""})");
}

// A plain file where the parent folder should be makes creating the folder fail; messages, title
// and project must each report that same error.
TEST_F(ChatStore, FolderThatCannotBeCreatedFailsEveryWrite) {
  spit(data / "vexal-ide", "not a folder");
  for (const auto& r :
       {write_chat_history("s", Json::array()), set_chat_title("s", "t"), set_chat_project("s", "p", std::nullopt)}) {
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "Not a directory (os error 20)");
  }
}

// The session list, over one fixture folder.
class SessionList : public ChatStore {
 protected:
  // Writes the bytes past the store, which allows content and file names that the store would not
  // produce.
  void put(const std::string& name, const std::string& content) { spit(dir() / name, content); }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. On failure it
  // returns a null Json instead of parsing an answer that is not there.
  Json list() {
    auto r = list_chat_sessions();
    EXPECT_TRUE(r.ok) << r.error;
    return r.ok ? Json::parse(r.json) : Json();
  }
  // Sets access and modification time alike. 1700000000123 becomes 1700000000 seconds and
  // 123000999 nanoseconds; the extra 999 must not show in the listed milliseconds.
  static void set_mtime_ms(const fs::path& p, std::int64_t ms) {
    timespec t[2];
    t[0].tv_sec = t[1].tv_sec = ms / 1000;
    t[0].tv_nsec = t[1].tv_nsec = (ms % 1000) * 1000000 + 999;  // finer parts are dropped
    ::utimensat(AT_FDCWD, p.c_str(), t, AT_SYMLINK_NOFOLLOW);
  }
};

TEST_F(SessionList, MissingFolderGivesEmptyAndCreatesNothing) {
  EXPECT_EQ(list_chat_sessions().json, "[]");
  EXPECT_FALSE(fs::exists(dir()));
}

// Only a missing folder counts as an empty list; something else in its place is reported.
TEST_F(SessionList, FileInPlaceOfTheFolderIsAnError) {
  spit(dir(), "x");
  auto r = list_chat_sessions();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "Not a directory (os error 20)");
}

// One folder holds all the cases at once, so the order, the count and the fields are checked on
// the same list.
TEST_F(SessionList, BuildsSummariesFromTheStoredFiles) {
  const std::string emoji = "\xF0\x9F\x98\x80";
  std::string emojis61;
  for (int i = 0; i < 61; ++i) emojis61 += emoji;
  std::string sixty_with_space = std::string(59, 'x') + " yz";

  // Only whole, non-negative JSON numbers count as times: 1500.5, -3 and the string "2000" are
  // passed over, which leaves 1200 as the latest.
  put("a.json",
      R"([{"createdAt":1000},{"createdAt":1500.5},{"createdAt":-3},{"createdAt":1200},{"createdAt":"2000"}])");
  // None of these counts: 5.0 and 5e3 are written as floating-point numbers, and the last is 2^64,
  // one more than 64 bits hold. The file's own time is used instead.
  put("b.json", R"([{"createdAt":5.0},{"createdAt":5e3},{"createdAt":18446744073709551616}])");
  set_mtime_ms(dir() / "b.json", 1700000000123);
  // A createdAt of 0 is a real time, so the file's time must not replace it, and the session sorts
  // last.
  put("c.json", R"([{"role":"user","content":"zero","createdAt":0},{"createdAt":0}])");
  // Not listed.
  put("d.JSON", "[1]");
  put("e.json.bak", "[1]");
  put(".json", "[1]");
  put("f.txt", "[1]");
  fs::create_directories(dir() / "g.json");
  // A stored list without messages is left out even though it has a title.
  put("h.json", "[]");
  put("h.title", "Has title");
  put("bom.json", "\xEF\xBB\xBF[1]");
  put("trail.json", "[1] x");
  put("obj.json", "{}");
  put("bad.json", "[\"\xC3\x28\"]");
  // The byte FF cannot occur in UTF-8, so this name could not be given as an id in a JSON answer.
  put(std::string("name\xFF.json"), "[1]");
  // Listed with special titles and projects.
  put("i.j.json", R"([{"createdAt":900}])");
  // The id keeps its dot as "i.j", while title and project are looked up under the cleaned stem
  // "ij".
  put("ij.title", "  T \n");
  put("ij.project", R"({"projectName":"p"})");
  // The blank first message cannot give a title but its time of 800 still counts. The next has 61
  // emoji, 244 bytes; the cut is by character, to 60 of them and an ellipsis.
  put("emoji.json", R"([{"role":"user","content":"   ","createdAt":800},{"role":"user","content":")" + emojis61 +
                        R"(","createdAt":700}])");
  // A path that is no string reads as null, while an empty name is a string and stays "".
  put("emoji.project", R"({"projectPath":5,"projectName":""})");
  // The assistant's message gives no title. The user's text is 59 letters, a space and two more
  // letters; cut to 60 characters it ends in the space, which stays before the ellipsis.
  put("space.json", R"([{"role":"assistant","content":"a","createdAt":600},{"role":"user","content":")" +
                        sixty_with_space + R"(","createdAt":600}])");
  put("space.project", "not json");
  // The role is matched by exact case and the content must be a string, so neither message gives a
  // title and "New chat" is used.
  put("none.json", R"([{"role":"User","content":"x","createdAt":500},{"role":"user","content":5,"createdAt":1}])");
  put("blank.json", R"([{"role":"user","content":"from messages","createdAt":400}])");
  // A title that is blank after trimming counts as none, and the messages supply it.
  put("blank.title", " \n ");

  Json got = list();
  std::vector<std::string> ids;
  for (const auto& s : got) ids.push_back(s["id"]);
  std::vector<std::string> expected_order = {"b", "a", "i.j", "emoji"};
  // Equal times (600) keep the folder's order; ours decides which comes first.
  EXPECT_EQ(std::vector<std::string>(ids.begin(), ids.begin() + 4), expected_order);
  // The eight are b, a, i.j, emoji, space, none, blank and c.
  EXPECT_EQ(ids.size(), 8u);
  EXPECT_EQ(ids.back(), "c");

  // An unknown id gives a null Json, so a missing session shows up as a failed comparison.
  auto find = [&](const std::string& id) {
    for (const auto& s : got)
      if (s["id"] == id) return s;
    return Json();
  };
  EXPECT_EQ(find("a")["updatedAtMs"], 1200u);
  EXPECT_EQ(find("a")["title"], "New chat");
  EXPECT_EQ(find("b")["updatedAtMs"], 1700000000123u);
  EXPECT_EQ(find("c")["updatedAtMs"], 0u);
  EXPECT_EQ(find("c")["title"], "zero");
  EXPECT_EQ(find("i.j")["title"], "T");
  EXPECT_EQ(find("i.j")["projectName"], "p");
  EXPECT_TRUE(find("i.j")["projectPath"].is_null());
  std::string sixty;
  for (int i = 0; i < 60; ++i) sixty += emoji;
  EXPECT_EQ(find("emoji")["title"], sixty + "\xE2\x80\xA6");
  EXPECT_EQ(find("emoji")["projectName"], "");
  EXPECT_TRUE(find("emoji")["projectPath"].is_null());
  EXPECT_EQ(find("space")["title"], std::string(59, 'x') + " \xE2\x80\xA6");
  EXPECT_TRUE(find("space")["projectName"].is_null());
  EXPECT_EQ(find("none")["title"], "New chat");
  EXPECT_EQ(find("blank")["title"], "from messages");
}

// Compares the raw answer, because parsing it into Json would sort the keys and hide their order.
// Unlike stored messages, summaries are not in alphabetical order.
TEST_F(SessionList, SummaryKeysKeepTheirDeclaredOrder) {
  put("s.json", R"([{"role":"user","content":"hello","createdAt":42}])");
  put("s.project", R"({"projectName":"n","projectPath":"/p"})");
  EXPECT_EQ(list_chat_sessions().json,
            R"([{"id":"s","title":"hello","projectName":"n","projectPath":"/p","updatedAtMs":42}])");
}

// Folder order depends on the file system, so the expected order is read from the folder instead
// of assumed. Taking off five characters removes ".json".
TEST_F(SessionList, EqualTimesKeepTheFolderOrder) {
  for (const char* s : {"q1", "q2", "q3", "q4", "q5"}) put(std::string(s) + ".json", R"([{"createdAt":7}])");
  std::vector<vexal::common::platform::FolderEntry> entries;
  ASSERT_FALSE(vexal::common::platform::list_folder(dir(), entries, true));
  std::vector<std::string> folder_order;
  for (const auto& e : entries) folder_order.push_back(e.name.substr(0, e.name.size() - 5));
  std::vector<std::string> listed;
  for (const auto& s : list()) listed.push_back(s["id"]);
  EXPECT_EQ(listed, folder_order);
}

// The file's time lies five seconds before 1970; updatedAtMs is unsigned, so it is held at 0 and
// does not wrap to a huge number.
TEST_F(SessionList, FileTimeIsUsedWithoutCountingCreatedAt) {
  put("old.json", R"([{"content":"x"}])");
  set_mtime_ms(dir() / "old.json", -5000);
  EXPECT_EQ(list()[0]["updatedAtMs"], 0u);
}

// "first", "again" and "other" have the same length, so size alone cannot reveal the change. The
// last version also gets a file time far in the past, which must still count as a change.
TEST_F(SessionList, ARewrittenFileIsReadAgain) {
  put("r.json", R"([{"role":"user","content":"first","createdAt":1}])");
  EXPECT_EQ(list()[0]["title"], "first");
  // The same size, written again through the store and from outside it.
  ASSERT_TRUE(write_chat_history("r", Json::parse(R"([{"role":"user","content":"again","createdAt":2}])")).ok);
  EXPECT_EQ(list()[0]["title"], "again");
  EXPECT_EQ(list()[0]["updatedAtMs"], 2u);
  put("r.json", R"([{"content":"other","createdAt":3,"role":"user"}])");
  set_mtime_ms(dir() / "r.json", 1234);
  EXPECT_EQ(list()[0]["title"], "other");
  ASSERT_TRUE(clear_chat_history("r").ok);
  EXPECT_EQ(list_chat_sessions().json, "[]");
}

// A page that holds the list stamped N gets the stamp alone while the list
// stays the same; any change of what it lists gives a new stamp and the list.
TEST_F(SessionList, AStampSaysTheListDidNotChange) {
  auto since = [](std::uint64_t stamp) {
    auto r = list_chat_sessions_since(stamp);
    EXPECT_TRUE(r.ok) << r.error;
    return Json::parse(r.json);
  };
  put("s.json", R"([{"role":"user","content":"first","createdAt":1}])");
  // Stamp 0 means the page holds no list yet, so it must not be given out as a real stamp.
  Json first = since(0);
  const auto stamp = first["stamp"].get<std::uint64_t>();
  EXPECT_NE(stamp, 0u);
  EXPECT_EQ(first["sessions"], list());
  // Unchanged: the stamp alone, however often; another page without it gets the list.
  EXPECT_EQ(since(stamp), Json({{"stamp", stamp}}));
  EXPECT_EQ(since(stamp), Json({{"stamp", stamp}}));
  EXPECT_EQ(since(0)["sessions"], list());
  // A save that changes nothing the list shows (the answer grows) keeps the stamp.
  ASSERT_TRUE(write_chat_history("s", Json::parse(R"([{"role":"user","content":"first","createdAt":1},
                                                      {"role":"assistant","content":"a","createdAt":1}])"))
                  .ok);
  EXPECT_EQ(since(stamp), Json({{"stamp", stamp}}));
  // A title, a new conversation, a clear: a new stamp and the list each time.
  std::uint64_t last = stamp;
  for (const auto& change : std::vector<std::function<void()>>{
           [] { ASSERT_TRUE(set_chat_title("s", "Named").ok); },
           [] {
             ASSERT_TRUE(write_chat_history("t", Json::parse(R"([{"role":"user","content":"b","createdAt":2}])")).ok);
           },
           [] { ASSERT_TRUE(clear_chat_history("t").ok); }}) {
    change();
    // Asks with the stamp of the previous step, so each change has to move the stamp on its own.
    Json now = since(last);
    EXPECT_GT(now["stamp"].get<std::uint64_t>(), last);
    EXPECT_EQ(now["sessions"], list());
    last = now["stamp"].get<std::uint64_t>();
  }
}

// The list's one-pass summary against the same facts read from the parsed list.
class MessagesSummaryCase : public ::testing::TestWithParam<std::string> {};

// The expected values are worked out from the parsed list and not written in the table, so a new
// row needs only its text. For text that is no valid array only the valid flag is compared.
TEST_P(MessagesSummaryCase, MatchesTheParsedList) {
  const std::string& text = GetParam();
  MessagesSummary got = summarize_messages(text);
  auto parsed = vexal::common::json::parse_strict(text);
  const bool valid = parsed && parsed->is_array();
  ASSERT_EQ(got.valid, valid) << text;
  if (!valid) return;
  EXPECT_EQ(got.empty, parsed->empty()) << text;
  EXPECT_EQ(got.latest_created_at, latest_created_at(*parsed)) << text;
  EXPECT_EQ(got.title, title_from_messages(*parsed)) << text;
}

// The rows aim at places where a one-pass scan could part from a parser: a key given twice in one
// object, "user" spelled with an escape, 2^64 beside 2^64 - 1, and a message inside an inner
// array, which is not a message of the list.
INSTANTIATE_TEST_SUITE_P(
    Table, MessagesSummaryCase,
    ::testing::Values(
        R"([{"createdAt":1000},{"createdAt":1500.5},{"createdAt":-3},{"createdAt":1200},{"createdAt":"2000"}])",
        R"([{"createdAt":-0},{"createdAt":1e3},{"createdAt":18446744073709551616},{"createdAt":18446744073709551615}])",
        R"([{"createdAt":9,"createdAt":2},{"createdAt":"x","createdAt":3}])",
        R"([{"role":"user","content":"  ","createdAt":1},{"role":"\u0075ser","content":"\u00e9t\u00e9 \n"}])",
        R"([{"role":"user","content":"a","role":"assistant"},{"content":"b","role":"user","content":" \t "}])",
        R"([{"role":"user","content":5},[{"role":"user","content":"nested"}],"user",{"role":"user","content":"\"q\""}])",
        R"([{"role":"user","content":"\u2028 trimmed \u3000"}])", "[]", "[1,2]", "{}", "[\"\\ud800\"]", "[1] x",
        "\xEF\xBB\xBF[]"));

// The page's call stored straight from its text, against the general path.
struct CallCase {
  std::string args;
  bool taken;  // the one-pass path stores it
};

class WriteCall : public ChatStore, public ::testing::WithParamInterface<CallCase> {};

// A call that is not taken gives nullopt and must leave no file at all. For a taken one the same
// messages are saved through the general path under another id, and the two files must match byte
// for byte.
TEST_P(WriteCall, StoresWhatTheGeneralPathStores) {
  const CallCase& c = GetParam();
  auto stored = write_chat_history_call(c.args);
  ASSERT_EQ(stored.has_value(), c.taken) << c.args;
  if (!c.taken) {
    EXPECT_TRUE(files().empty());
    return;
  }
  ASSERT_TRUE(stored->ok) << stored->error;
  EXPECT_EQ(stored->json, "null");
  Json args = Json::parse(c.args);
  const std::string id = args["sessionId"];
  // The file is found through the cleaned stem: "a/../b" is stored as ab.json.
  const std::string written = slurp(messages(sanitize_session_id(id)));
  ASSERT_TRUE(write_chat_history("reference", args["messages"]).ok);
  EXPECT_EQ(written, slurp(messages("reference")));
}

// In the third row "messages" comes twice and the parser keeps the last, so the one-pass path must
// too. The unknown "extra" is ignored, and 2.50 and -0 must come out as the general path prints
// them.
INSTANTIATE_TEST_SUITE_P(
    Table, WriteCall,
    ::testing::Values(
        CallCase{R"({"sessionId":"s1","messages":[{"role":"user","content":"hi \u00e9\n","createdAt":1}]})", true},
        CallCase{R"({"messages":[],"sessionId":"a/../b"})", true},
        CallCase{R"({"messages":[1],"sessionId":"x","extra":{"z":1,"a":2},"messages":[{"b":1,"a":[2.50,-0]}]})", true},
        CallCase{R"({"sessionId":"x"})", false}, CallCase{R"({"messages":[]})", false},
        CallCase{R"({"sessionId":5,"messages":[]})", false}, CallCase{R"({"sessionId":"x","messages":{}})", false},
        CallCase{R"({"sessionId":"x","messages":["\ud800"]})", false}, CallCase{R"([1])", false},
        CallCase{R"({"sessionId":"x","messages":[})", false}));

// An empty string is a value, an object in place of a string is not. The array holding the text
// "projectName" checks that only object members are looked at.
TEST(ProjectFields, TakesOnlyStringMembers) {
  auto f = project_fields(Json::parse(R"({"projectName":"","projectPath":{"a":1}})"));
  EXPECT_EQ(f.project_name, std::optional<std::string>(""));
  EXPECT_EQ(f.project_path, std::nullopt);
  f = project_fields(Json::parse(R"(["projectName","x"])"));
  EXPECT_EQ(f.project_name, std::nullopt);
}

// "a" and "c" share the time 1 and must keep their given order. The largest 64-bit value would
// land in the wrong place if times were compared as signed numbers or by subtraction.
TEST(SortChatSessions, IsStableAndNewestFirst) {
  std::vector<ChatSessionSummary> s = {
      {"a", "", {}, {}, 1}, {"b", "", {}, {}, 3}, {"c", "", {}, {}, 1}, {"d", "", {}, {}, UINT64_MAX}};
  sort_chat_sessions(s);
  EXPECT_EQ(s[0].id, "d");
  EXPECT_EQ(s[1].id, "b");
  EXPECT_EQ(s[2].id, "a");
  EXPECT_EQ(s[3].id, "c");
}

// A save that keeps the stored list's first messages: the file is written
// whole, from its own bytes and the tail, and only when it is the one this
// process last wrote or read.
class KeptSave : public ChatStore {
 protected:
  // Without keep the tail is the whole list; with keep n the result is the first n stored messages
  // followed by the tail. An empty optional means the text was not taken.
  std::optional<vexal::common::CommandResult> save(const std::string& tail, std::optional<std::size_t> keep) {
    return write_chat_history_text("k", tail, keep);
  }
  // Reads the bytes directly, because a read through the store would itself make the file one that
  // a later save can build on.
  std::string stored() const { return slurp(messages("k")); }
};

// Each step builds on the file the one before left. Keep 2 of three messages drops the third
// before the tail is added, and keep 3 of four with an empty tail only cuts the end. Tails are
// normalized on the way, so [1, 2] loses its space.
TEST_F(KeptSave, BuildsTheWholeListFromTheFileAndTheTail) {
  ASSERT_TRUE(save(R"([{"b":1,"a":"x"},{"a":"\u00e9"}])", std::nullopt)->ok);
  struct Step {
    const char* tail;
    std::size_t keep;
    const char* file;
  } steps[] = {
      {R"([{"z":[1, 2]}])", 2, R"([{"a":"x","b":1},{"a":"é"},{"z":[1,2]}])"},
      {R"([{"z":3},{"y":4}])", 2, R"([{"a":"x","b":1},{"a":"é"},{"z":3},{"y":4}])"},
      {"[]", 3, R"([{"a":"x","b":1},{"a":"é"},{"z":3}])"},
      {"[]", 0, "[]"},
      {R"(["again"])", 0, R"(["again"])"},
      {"[1,2]", 1, R"(["again",1,2])"},
  };
  for (const auto& s : steps) {
    auto r = save(s.tail, s.keep);
    ASSERT_TRUE(r && r->ok) << s.tail << " " << (r ? r->error : "not taken");
    EXPECT_EQ(stored(), s.file) << s.tail;
    EXPECT_EQ(read_chat_history("k").json, s.file);
  }
}

// Each case starts with a full save, so the store knows the file before the change is made. In the
// replaced file the one kept message is still identical, yet the save is refused, as the file as a
// whole is not the recorded one.
TEST_F(KeptSave, RefusesWhenTheFileIsNotTheOneItBuildsOn) {
  const std::string first = R"([{"a":1},{"a":2}])";
  struct Case {
    const char* name;
    std::function<void(const fs::path& file)> change;
    std::size_t keep;
    const char* tail;
  } cases[] = {
      {"more kept than stored", [](const fs::path&) {}, 3, "[]"},
      {"the file replaced by someone else",
       [](const fs::path& f) { std::ofstream(f, std::ios::trunc) << R"([{"a":1},{"a":22}])"; }, 1, "[]"},
      {"the file gone", [](const fs::path& f) { fs::remove(f); }, 1, "[]"},
      {"a tail that is no list", [](const fs::path&) {}, 1, R"({"a":3})"},
      {"a tail that is no JSON", [](const fs::path&) {}, 1, "[1"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(save(first, std::nullopt)->ok);
    c.change(messages("k"));
    const bool existed = fs::exists(messages("k"));
    const std::string before = existed ? stored() : "";
    auto r = save(c.tail, c.keep);
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_FALSE(r->ok) << c.name;
    EXPECT_EQ(r->error, kKeptListRefused) << c.name;
    // A refusal must not bring back a file that was gone.
    EXPECT_EQ(fs::exists(messages("k")), existed) << c.name;
    if (existed) {
      EXPECT_EQ(stored(), before) << c.name;
    }
  }
}

// Reading a file is enough to make it one to build on, but only if its bytes already are in the
// stored form, since the kept part is taken from the file as it stands.
TEST_F(KeptSave, AFileReadInTheStoredFormCanBeBuiltOnAnotherNot) {
  fs::create_directories(dir());
  std::ofstream(messages("k")) << R"([{"a":1}])";
  EXPECT_FALSE(save("[2]", 1)->ok) << "never read nor written by this process";
  ASSERT_EQ(read_chat_history("k").json, R"([{"a":1}])");
  ASSERT_TRUE(save("[2]", 1)->ok);
  EXPECT_EQ(stored(), R"([{"a":1},2])");

  // Not in the stored form (spaces): read, answered in the stored form, but not built on.
  std::ofstream(messages("k"), std::ios::trunc) << R"([ {"b":1, "a":2} ])";
  EXPECT_EQ(read_chat_history("k").json, R"([{"a":2,"b":1}])");
  EXPECT_FALSE(save("[3]", 1)->ok);
  EXPECT_EQ(stored(), R"([ {"b":1, "a":2} ])");
}

TEST_F(KeptSave, AFileChangedBehindTheStoreIsReadAgain) {
  ASSERT_TRUE(save(R"([{"a":1}])", std::nullopt)->ok);
  ASSERT_EQ(read_chat_history("k").json, R"([{"a":1}])");
  // Another writer: the recorded version no longer holds, so the file is checked again.
  std::ofstream(messages("k"), std::ios::trunc) << R"([{"b":2,"a":1}, 7])";
  EXPECT_EQ(read_chat_history("k").json, R"([{"a":1,"b":2},7])");
  std::ofstream(messages("k"), std::ios::trunc) << R"([{"a":1}] x)";
  // Two good answers were given for this path before; neither may stand in for a file that no
  // longer parses.
  EXPECT_FALSE(read_chat_history("k").ok);
}

// A null keep acts like none, so [4] replaces the list. A negative or quoted keep makes the call
// not taken, which differs from a refusal: the result is empty and the file stays [4].
TEST_F(KeptSave, ArgumentsCarryKeepToo) {
  ASSERT_TRUE(write_chat_history_call(R"({"sessionId":"k","messages":[1,2]})")->ok);
  ASSERT_TRUE(write_chat_history_call(R"({"sessionId":"k","keep":1,"messages":[3]})")->ok);
  EXPECT_EQ(stored(), "[1,3]");
  ASSERT_TRUE(write_chat_history_call(R"({"sessionId":"k","keep":null,"messages":[4]})")->ok);
  EXPECT_EQ(stored(), "[4]");
  EXPECT_FALSE(write_chat_history_call(R"({"sessionId":"k","keep":-1,"messages":[]})").has_value());
  EXPECT_FALSE(write_chat_history_call(R"({"sessionId":"k","keep":"1","messages":[]})").has_value());
  // The call with parsed messages takes keep as well and appends to the same file.
  ASSERT_TRUE(write_chat_history("k", Json::parse("[5]"), 1).ok);
  EXPECT_EQ(stored(), "[4,5]");
}

// What a save tells the host besides its list: the session, and whether an
// answer streams (only a true "streaming" says so); the file is the same.
TEST_F(KeptSave, ArgumentsSayWhetherAnAnswerStreams) {
  struct Case {
    const char* args;
    bool streaming;
  };
  // The second call keeps one message of the first call's list, so the order of the rows matters.
  // It also puts "streaming" ahead of the id, whose place must not matter, and the string "yes"
  // does not count as true.
  for (const Case& c : {Case{R"({"sessionId":"k","messages":[1],"streaming":true})", true},
                        Case{R"({"streaming":true,"sessionId":"k","keep":1,"messages":[2]})", true},
                        Case{R"({"sessionId":"k","messages":[1]})", false},
                        Case{R"({"sessionId":"k","messages":[1],"streaming":false})", false},
                        Case{R"({"sessionId":"k","messages":[1],"streaming":"yes"})", false}}) {
    // A new object for each call, so no value from the row before can pass for this one's.
    SaveSeen seen;
    auto stored_now = write_chat_history_call(c.args, &seen);
    ASSERT_TRUE(stored_now && stored_now->ok) << c.args;
    EXPECT_EQ(seen.session_id, "k") << c.args;
    EXPECT_EQ(seen.streaming, c.streaming) << c.args;
  }
  // The last row saves without keep, so only its own list remains, with no trace of the flag.
  EXPECT_EQ(stored(), "[1]");
}

}  // namespace
