// The IDE session store, native side.
#include <gtest/gtest.h>

#include "common/json_strict.h"
#include "lib/ide_session.h"
#include "lib/token_protection.h"
#include "test_support.h"

namespace {

using namespace vexal::ide::ide_session;
using vexal::common::json::Json;
using namespace vexal::testing_support;

// Two files work together in these tests: the session record under home, and the key under config
// that unlocks the token in it. Damaging or swapping either one alone is how the failure cases are
// set up.
class IdeSessionStore : public TempHome {
 protected:
  // Spelled out by hand instead of calling ide_session_path(), so the path test compares two
  // independent values.
  fs::path file() const { return home / ".vexal-ide" / "session.json"; }
};

TEST_F(IdeSessionStore, PathIsInTheProfileFolderAndCreatesNothing) {
  auto p = ide_session_path();
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, file());
  // Asking for the path has no side effect on disk; the folder appears only once a session is
  // written.
  EXPECT_FALSE(fs::exists(home / ".vexal-ide"));
}

// ~/.vexal-ide may be a link the user made: the session goes where it leads, unless anyone
// could read or swap it there.
TEST_F(IdeSessionStore, AFolderLinkOfTheUsersIsFollowedUnlessEveryoneMayWriteWhereItLeads) {
  const fs::path elsewhere = root / "synced";
  fs::create_directory(elsewhere);
  // Set explicitly, because the mode create_directory leaves depends on the umask, and a folder
  // open to everyone would make the first write fail.
  fs::permissions(elsewhere, fs::perms::owner_all);
  fs::create_directory_symlink(elsewhere, home / ".vexal-ide");
  ASSERT_TRUE(write_ide_session("tok", Json::object()).ok);
  // The record must land behind the link, with its ordinary name.
  EXPECT_TRUE(fs::is_regular_file(elsewhere / "session.json"));
  ASSERT_TRUE(read_ide_session().ok);

  // Only the folder mode changes here. The session written above is still intact, so the refusals
  // below can come from nothing else.
  fs::permissions(elsewhere, fs::perms::all);
  auto w = write_ide_session("other", Json::object());
  EXPECT_FALSE(w.ok);
  EXPECT_EQ(w.error, (home / ".vexal-ide").string() + " is not used: the folder its link leads to, " +
                         elsewhere.string() + ", can be written by everyone");
  // Reading applies the same check as writing and gives the same text, naming both the link and
  // the folder it leads to.
  auto r = read_ide_session();
  EXPECT_FALSE(r.ok) << "a session someone else could have put there is not read";
  EXPECT_EQ(r.error, w.error);
}

TEST_F(IdeSessionStore, RoundTripSortsUserKeysAndKeepsTokenUntrimmed) {
  // The blanks around the token must come back unchanged: trimming serves only to decide whether a
  // token is blank. The user keys go in as plan, email and come out sorted.
  auto w = write_ide_session(" tok en ", Json::parse(R"({"plan":"pro","email":"a"})"));
  ASSERT_TRUE(w.ok) << w.error;
  // A write has nothing to return, so success carries the JSON text null.
  EXPECT_EQ(w.json, "null");
  auto r = read_ide_session();
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.json, R"({"token":" tok en ","user":{"email":"a","plan":"pro"}})");
}

TEST_F(IdeSessionStore, FileHoldsTheTokenProtectedAndIsPrivate) {
  ASSERT_TRUE(write_ide_session("secret-token-123", Json::parse(R"({"email":"a"})")).ok);
  std::string bytes = slurp(file());
  EXPECT_EQ(bytes.find("secret-token-123"), std::string::npos);
  // With a start position of 0, rfind can match only at the beginning, which makes this a prefix
  // test.
  EXPECT_EQ(bytes.rfind(R"({"token":"vexal-protected:v1:)", 0), 0u) << bytes;
  // Only the token is protected; the user value stays readable JSON in the file.
  EXPECT_NE(bytes.find(R"(,"user":{"email":"a"}})"), std::string::npos) << bytes;
  EXPECT_EQ(mode_of(file()), 0600u);
  EXPECT_EQ(mode_of(home / ".vexal-ide"), 0700u);
  // The first write also creates the key, in a different folder from the session, and both folders
  // and both files are private to the owner.
  auto key = config / "vexal-ide" / "token-protection.key";
  EXPECT_EQ(fs::file_size(key), 32u);
  EXPECT_EQ(mode_of(key), 0600u);
  EXPECT_EQ(mode_of(config / "vexal-ide"), 0700u);
}

TEST_F(IdeSessionStore, NullUserIsStoredAndReadBack) {
  // A default Json is null. A stored null user is valid, unlike an absent user field, which the
  // reader refuses.
  ASSERT_TRUE(write_ide_session("t", Json()).ok);
  auto r = read_ide_session();
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.json, R"({"token":"t","user":null})");
}

TEST_F(IdeSessionStore, BlankTokensAreRefusedBeforeAnythingElse) {
  // The last token is U+3000 followed by U+00A0, so blank means Unicode white space and not just
  // the ASCII kind.
  for (const char* token : {"", "   ", "\t\n\r", "\xE3\x80\x80\xC2\xA0"}) {
    auto w = write_ide_session(token, Json::object());
    EXPECT_FALSE(w.ok);
    EXPECT_EQ(w.error, "Missing token");
  }
  // Neither folder exists afterwards: the token is checked before any directory or key is made.
  EXPECT_FALSE(fs::exists(home / ".vexal-ide"));
  EXPECT_FALSE(fs::exists(config / "vexal-ide"));
}

TEST_F(IdeSessionStore, NoFileReadsAsNoSession) {
  auto r = read_ide_session();
  // Having no session is a normal state, reported as success with null and not as an error.
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.json, "null");
}

TEST_F(IdeSessionStore, PlainTokenIsStillReadAndTheNextWriteProtectsIt) {
  // Without the vexal-protected marker the stored token is taken as it stands.
  spit(file(), R"({"token":"plain","user":{"email":"e"}})");
  auto r = read_ide_session();
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.json, R"({"token":"plain","user":{"email":"e"}})");
  ASSERT_TRUE(write_ide_session("plain", Json::parse(R"({"email":"e"})")).ok);
  // The quotes are part of the search, so it looks for the whole token value and not for the
  // letters alone.
  EXPECT_EQ(slurp(file()).find("\"plain\""), std::string::npos);
}

TEST_F(IdeSessionStore, BlankStoredTokenReadsAsNoneAndLeavesTheFile) {
  // In a raw string \n stays a JSON escape, so the decoded token is two spaces and a line feed.
  const std::string content = R"({"token":"  \n","user":1})";
  spit(file(), content);
  auto r = read_ide_session();
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.json, "null");
  // Reading does not tidy up: the blank record stays byte for byte.
  EXPECT_EQ(slurp(file()), content);
}

TEST_F(IdeSessionStore, ProtectedTokenThatDoesNotDecryptIsNeverUsed) {
  ASSERT_TRUE(write_ide_session("tok", Json::object()).ok);
  const std::string stored = slurp(file());
  // A file copied from another account: another key.
  fs::remove(config / "vexal-ide" / "token-protection.key");
  // With the old key gone, this write makes a new one. Putting the first record back then gives a
  // well-formed file whose key no longer matches.
  ASSERT_TRUE(write_ide_session("other", Json::object()).ok);
  spit(file(), stored);
  auto r = read_ide_session();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, vexal::ide::secrets::kUndecryptable);

  // Tampered ciphertext, and a missing key.
  ASSERT_TRUE(write_ide_session("tok", Json::object()).ok);
  std::string bytes = slurp(file());
  // find returns the index of the v and the marker is three characters long, so adding 10 lands on
  // the eighth character after it, inside the protected data.
  auto pos = bytes.find("v1:") + 10;
  // The choice between two letters guarantees a real change: an A becomes B, anything else becomes
  // A.
  bytes[pos] = bytes[pos] == 'A' ? 'B' : 'A';
  spit(file(), bytes);
  EXPECT_EQ(read_ide_session().error, vexal::ide::secrets::kUndecryptable);
  // Store an intact record again, so that the next failure is due to the absent key alone.
  ASSERT_TRUE(write_ide_session("tok", Json::object()).ok);
  fs::remove(config / "vexal-ide" / "token-protection.key");
  EXPECT_EQ(read_ide_session().error, vexal::ide::secrets::kUndecryptable);
}

TEST_F(IdeSessionStore, DamagedKeyFailsReadsAndIsReplacedByTheNextWrite) {
  ASSERT_TRUE(write_ide_session("tok", Json::object()).ok);
  auto key = config / "vexal-ide" / "token-protection.key";
  // Five bytes where 32 are expected. A read fails on such a key, while a write may replace it,
  // since the old token is being overwritten anyway.
  spit(key, "short");
  EXPECT_EQ(read_ide_session().error, vexal::ide::secrets::kUndecryptable);
  ASSERT_TRUE(write_ide_session("tok2", Json::object()).ok);
  EXPECT_EQ(fs::file_size(key), 32u);
  EXPECT_EQ(read_ide_session().json, R"({"token":"tok2","user":{}})");
}

TEST_F(IdeSessionStore, InvalidUtf8FileFailsWithTheFixedText) {
  // The byte FF occurs nowhere in UTF-8. The JSON around it is well formed, so only the encoding
  // check can refuse this file.
  spit(file(), "{\"token\":\"\xFF\",\"user\":1}");
  auto r = read_ide_session();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "stream did not contain valid UTF-8");
}

TEST_F(IdeSessionStore, UnparsableFileFailsAndStaysUntouched) {
  // The text stops where the token value should begin, as after a partial write. The failed read
  // must not delete or rewrite it.
  spit(file(), "{\"token\":");
  auto r = read_ide_session();
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find("line 1"), std::string::npos) << r.error;
  EXPECT_EQ(slurp(file()), "{\"token\":");
}

TEST_F(IdeSessionStore, FolderInTheWayGivesTheOsText) {
  // A regular file takes the folder's name, so going through it fails with ENOTDIR, which is 20.
  spit(home / ".vexal-ide", "a file where the folder belongs");
  auto w = write_ide_session("t", Json());
  EXPECT_FALSE(w.ok);
  EXPECT_EQ(w.error, "Not a directory (os error 20)");
}

TEST_F(IdeSessionStore, ClearRemovesTheFileAndToleratesNone) {
  // Clearing when nothing is stored succeeds with the same null as a real removal.
  EXPECT_EQ(clear_ide_session().json, "null");
  ASSERT_TRUE(write_ide_session("t", Json()).ok);
  auto c = clear_ide_session();
  ASSERT_TRUE(c.ok);
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(read_ide_session().json, "null");
}

TEST_F(IdeSessionStore, ClearReportsAFailedRemoval) {
  // This makes session.json itself a directory. The child keeps it non-empty, so it could not be
  // removed as an empty directory either.
  fs::create_directories(file() / "inside");
  auto c = clear_ide_session();
  EXPECT_FALSE(c.ok);
  EXPECT_EQ(c.error, "Is a directory (os error 21)");
}

// One row of the parser table. A null token selects the refusal branch; user is read only for
// accepted rows and error_part only for refused ones, so the other is left empty. The name becomes
// part of the test name and must be unique, with letters, digits and underscores only.
struct ParseCase {
  const char* name;
  std::string text;
  const char* token;       // expected token, or nullptr when refused
  const char* user;        // expected user as compact JSON
  const char* error_part;  // part of the error text when refused
};

// Parsing works on text alone, so this suite needs no temporary home.
class SessionReader : public ::testing::TestWithParam<ParseCase> {};

TEST_P(SessionReader, FollowsTheRecordRules) {
  const auto& c = GetParam();
  auto r = parse_ide_session(c.text);
  if (c.token) {
    ASSERT_TRUE(r) << r.error;
    EXPECT_EQ(r->token, c.token);
    EXPECT_EQ(r->user.dump(), c.user);
  } else {
    ASSERT_FALSE(r);
    EXPECT_NE(r.error.find(c.error_part), std::string::npos) << r.error;
    // A refusal must also say where it happened, whatever the row expects of the wording.
    EXPECT_NE(r.error.find("line "), std::string::npos) << r.error;
    EXPECT_NE(r.error.find("column "), std::string::npos) << r.error;
  }
}

// Column numbers start at 1 and point at the end of the offending token: in the duplicate_token
// row the second key fills columns 14 to 20, hence column 20. In too_deep_user the record is one
// level and the arrays add 127, which makes 128, one over the limit.
INSTANTIATE_TEST_SUITE_P(
    Table, SessionReader,
    ::testing::Values(
        ParseCase{"any_key_order_extra_skipped", R"({"user":{"a":1},"token":"t","x":[1,{"y":2}]})", "t", R"({"a":1})",
                  ""},
        ParseCase{"escaped_key", R"({"tok\u0065n":"t","user":null})", "t", "null", ""},
        ParseCase{"array_form", R"(["t",{"email":"e"}])", "t", R"({"email":"e"})", ""},
        ParseCase{"line_feed_after", "{\"token\":\"t\",\"user\":1}\n", "t", "1", ""},
        ParseCase{"duplicate_token", R"({"token":"t","token":"u","user":1})", nullptr, "",
                  "duplicate field `token` at line 1 column 20"},
        ParseCase{"duplicate_user", R"({"user":1,"token":"t","user":2})", nullptr, "", "duplicate field `user`"},
        ParseCase{"both_missing_names_token", "{}", nullptr, "", "missing field `token`"},
        ParseCase{"user_missing", R"({"token":"t"})", nullptr, "", "missing field `user`"},
        ParseCase{"token_not_string", R"({"token":5,"user":1})", nullptr, "",
                  "invalid type: integer `5`, expected a string"},
        ParseCase{"short_array", R"(["t"])", nullptr, "",
                  "invalid length 1, expected struct IdeSession with 2 elements"},
        ParseCase{"long_array", R"(["t",1,2])", nullptr, "", "trailing characters"},
        ParseCase{"trailing_text", R"({"token":"t","user":1} x)", nullptr, "", "trailing characters"},
        ParseCase{"string_at_top", R"("t")", nullptr, "", "invalid type: string \"t\", expected struct IdeSession"},
        ParseCase{"null_at_top", "null", nullptr, "", "expected struct IdeSession"},
        ParseCase{"byte_order_mark", "\xEF\xBB\xBF{\"token\":\"t\",\"user\":1}", nullptr, "", "byte-order mark"},
        ParseCase{"too_deep_user", "{\"token\":\"t\",\"user\":" + nested_arrays(127) + "}", nullptr, "",
                  "recursion limit exceeded"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SessionReaderDepth, UserMayFillTheLevelsUnderTheRecord) {
  // The record plus 126 arrays makes 127 levels, the deepest accepted; the too_deep_user row holds
  // the other side of this limit.
  auto r = parse_ide_session("{\"token\":\"t\",\"user\":" + nested_arrays(126) + "}");
  EXPECT_TRUE(r) << r.error;
}

TEST(SessionWriter, TokenFirstThenUserCompact) {
  auto s = serialize_ide_session({"a\"b", Json::parse(R"({"z":[1, {"b":2,"a":1}],"a":"\u00e9"})")});
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, "{\"token\":\"a\\\"b\",\"user\":{\"a\":\"\xC3\xA9\",\"z\":[1,{\"a\":1,\"b\":2}]}}");
}

}  // namespace
