// The schema's versions on both stores (an older SQLite file brought up, a newer schema refused,
// nodes starting together migrating once) and `db copy` from SQLite to PostgreSQL.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <thread>
#include <vector>

#include "store.h"
#include "test_support.h"

using namespace vexal;
using namespace vexal::backend;
using vexal::test::TempDatabase;
using vexal::test::TempHome;
using namespace std::string_literals;

namespace {

// Works on a connection of its own, opened and closed here, so a test can prepare a file before
// the store opens it or add to it once the store is closed. A failed ASSERT leaves only this
// helper; the calling test goes on.
void sqlite_exec(const std::string& file, const char* sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  // sqlite3_exec runs all the statements in the string in order and stops at the first error, so
  // the whole of kVersionOneFile goes in with one call.
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, &err);
  EXPECT_EQ(rc, SQLITE_OK) << (err ? err : "");
  // On success err stays null, and sqlite3_free accepts null, so no branch is needed.
  sqlite3_free(err);
  sqlite3_close(db);
}

// Returns the first column of the first row, or -1 when the query yields no row, so that a missing
// value shows as a failed comparison in the caller.
int64_t sqlite_number(const std::string& file, const char* sql) {
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
  int64_t v = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
  sqlite3_finalize(st);
  sqlite3_close(db);
  return v;
}

// The first released schema, as a file of that time holds it (version in user_version only).
const char* kVersionOneFile = R"(
CREATE TABLE users(id INTEGER PRIMARY KEY, email TEXT NOT NULL UNIQUE COLLATE NOCASE, name TEXT NOT NULL DEFAULT '',
  password_hash TEXT NOT NULL, plan TEXT NOT NULL DEFAULT 'free', totp_secret_enc BLOB,
  totp_enabled INTEGER NOT NULL DEFAULT 0, totp_last_step INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL);
CREATE TABLE backup_codes(user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE, code_mac TEXT NOT NULL,
  used_at INTEGER, PRIMARY KEY(user_id, code_mac));
CREATE TABLE auth_tokens(token_sha256 TEXT PRIMARY KEY, user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  created_at INTEGER NOT NULL, last_used_at INTEGER NOT NULL, expires_at INTEGER NOT NULL);
CREATE TABLE twofa_pending(temp_sha256 TEXT PRIMARY KEY, user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  expires_at INTEGER NOT NULL, attempts INTEGER NOT NULL DEFAULT 0);
CREATE TABLE desktop_codes(code_sha256 TEXT PRIMARY KEY, user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  challenge TEXT NOT NULL, expires_at INTEGER NOT NULL);
CREATE TABLE ide_sessions(id TEXT PRIMARY KEY, user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  project_name TEXT, project_path TEXT, skills_prompt TEXT, tools_json TEXT NOT NULL DEFAULT '[]',
  created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);
CREATE INDEX ide_sessions_user ON ide_sessions(user_id);
CREATE TABLE session_files(session_id TEXT NOT NULL REFERENCES ide_sessions(id) ON DELETE CASCADE, path TEXT NOT NULL,
  text TEXT NOT NULL, updated_at INTEGER NOT NULL, seq INTEGER NOT NULL, PRIMARY KEY(session_id, path));
CREATE TABLE usage_windows(user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE, kind TEXT NOT NULL,
  window_start INTEGER NOT NULL, used INTEGER NOT NULL, PRIMARY KEY(user_id, kind));
INSERT INTO users(id,email,password_hash,plan,created_at) VALUES(7,'old@example.test','h','pro',5);
INSERT INTO ide_sessions(id,user_id,project_name,created_at,updated_at) VALUES('ses_old',7,'kept',5,5);
INSERT INTO usage_windows VALUES(7,'week',1766966400,42);
PRAGMA user_version=1;
)";

// Each TEST_P runs once for SQLite and once for PostgreSQL. The tests speak only to open(),
// record_version() and versions(), which hide the difference.
class Schema : public ::testing::TestWithParam<std::string> {
 protected:
  // A PostgreSQL database is created only for the postgresql run, so the sqlite run needs no
  // server. Any other parameter value falls through to SQLite.
  void SetUp() override {
    if (GetParam() == "postgresql") {
      db.emplace();
      location = db->url();
    } else {
      location = home.path() + "/backend.db";
    }
  }
  // Opening is also what creates or migrates the schema, so tests call this for its effect too.
  // Each call gives a separate store on the same location.
  std::unique_ptr<Store> open() { return open_store({location, 4, 5000}); }
  // Records a schema version as a newer program would.
  void record_version(int64_t v) {
    if (db) {
      db->connect().exec("INSERT INTO schema_version(version,applied_at) VALUES($1,0)", {v});
    } else {
      // sqlite_exec takes plain SQL without bound values, so the number is written into the text.
      std::string sql = "INSERT INTO schema_version(version,applied_at) VALUES(" + std::to_string(v) + ",0)";
      sqlite_exec(location, sql.c_str());
    }
  }
  // Reads the table past the store, so it works even when the store refuses to open. The ascending
  // order lets callers compare the result with a counted-up list.
  std::vector<int64_t> versions() {
    std::vector<int64_t> out;
    if (db) {
      auto r = db->connect().exec("SELECT version FROM schema_version ORDER BY version");
      for (int i = 0; i < r.rows(); ++i) out.push_back(r.i64(i, 0));
    } else {
      sqlite3* h = nullptr;
      sqlite3_open(location.c_str(), &h);
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(h, "SELECT version FROM schema_version ORDER BY version", -1, &st, nullptr);
      while (sqlite3_step(st) == SQLITE_ROW) out.push_back(sqlite3_column_int64(st, 0));
      sqlite3_finalize(st);
      sqlite3_close(h);
    }
    return out;
  }

  TempHome home;
  // Holds a value in the postgresql run only; the helpers test it to choose which database to talk
  // to.
  std::optional<TempDatabase> db;
  // What open_store receives: a URL for PostgreSQL or a file path for SQLite.
  std::string location;
};

TEST_P(Schema, ANewerSchemaIsRefusedWithoutAChange) {
  // The first open creates the schema_version table, which record_version needs, and reset closes
  // the store before the row is added from outside.
  open().reset();
  record_version(kSchemaVersion + 1);
  try {
    open();
    FAIL() << "a newer schema was accepted";
  } catch (const NewerSchema& e) {
    // The message must name the version that was found, one above the known one, so an operator
    // can see how far apart program and database are.
    EXPECT_NE(std::string(e.what()).find("version " + std::to_string(kSchemaVersion + 1)), std::string::npos)
        << e.what();
    EXPECT_NE(std::string(e.what()).find("newer than this vexal-backend knows"), std::string::npos) << e.what();
  }
  // The refused open may neither remove the foreign row nor add one. With four known versions the
  // table would still read 1, 2, 3, 4, 5.
  std::vector<int64_t> want;
  for (int64_t v = 1; v <= kSchemaVersion + 1; ++v) want.push_back(v);
  EXPECT_EQ(versions(), want);
}

// Six threads open the same empty database at once, so whichever comes first must migrate while
// the others wait for or find the finished schema.
TEST_P(Schema, NodesStartingTogetherMigrateOnce) {
  std::vector<std::thread> ts;
  std::atomic<int> opened{0};
  for (int i = 0; i < 6; ++i)
    ts.emplace_back([&] {
      try {
        auto s = open();
        // Counting users touches a real table: a store handed out before its schema was complete
        // would throw here instead of returning 0.
        if (s->count_users() == 0) ++opened;
      } catch (const std::exception& e) {
        // The exception must be caught inside the thread, since one that leaves a thread's
        // function ends the whole process.
        ADD_FAILURE() << e.what();
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(opened, 6);
  std::vector<int64_t> want;
  for (int64_t v = 1; v <= kSchemaVersion; ++v) want.push_back(v);
  // A step recorded twice or skipped by the race would make this list differ from 1 to
  // kSchemaVersion.
  EXPECT_EQ(versions(), want) << "each step applied once";
}

// The parameter itself becomes the end of the test's name, so values may hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Both, Schema, ::testing::Values(std::string("sqlite"), std::string("postgresql")),
                         [](const auto& info) { return info.param; });

// The fixture has a user, a session and a weekly usage row, so the migration is checked against
// data in several tables and not just against an empty schema.
TEST(SqliteSchema, AFileOfTheFirstVersionIsBroughtUpAndKeepsItsData) {
  TempHome home;
  const std::string file = home.path() + "/old.db";
  sqlite_exec(file, kVersionOneFile);
  auto store = open_sqlite_store({file});
  auto u = store->user_by_email("old@example.test");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->id, 7);
  EXPECT_EQ(u->plan, "pro");
  EXPECT_EQ(store->session("ses_old")->project_name, std::optional<std::string>("kept"));
  // Read before the add_usage below, which counts one more unit into the same week: the fixture's
  // window starts at 1766966400 as well.
  EXPECT_EQ(store->usage(7, "week").used, 42);
  EXPECT_TRUE(store->add_usage("turn", 7, 1, 1767225600, 18000, 1766966400)) << "the new step's table is there";
  // The store is closed first, so the file is read after the store has let go of it.
  store.reset();
  // The old file had no schema_version table, so the migration must also record version 1, which
  // it did not apply itself; otherwise the count would be one short.
  EXPECT_EQ(sqlite_number(file, "SELECT COUNT(*) FROM schema_version"), kSchemaVersion);
  // An older program reads only user_version: it must see the newer schema and refuse it.
  EXPECT_EQ(sqlite_number(file, "PRAGMA user_version"), kSchemaVersion);
}

TEST(PostgresSchema, ADatabaseThatIsNotUtf8IsRefused) {
  ASSERT_FALSE(test::postgres_server_url().empty()) << "no PostgreSQL server for the tests";
  // The random suffix keeps test runs that share one server from colliding on the name.
  const std::string name = "vexal_t_ascii_" + hex(random_bytes(4));
  pg::Connection admin(test::postgres_server_url(), 60000);
  // PostgreSQL lets a new database differ in encoding from its template only when it is made from
  // template0.
  admin.script(("CREATE DATABASE " + name + " ENCODING 'SQL_ASCII' TEMPLATE template0").c_str());
  std::string url = test::postgres_server_url() + "&dbname=" + name;
  try {
    open_store({url, 2, 5000});
    ADD_FAILURE() << "a SQL_ASCII database was accepted";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("needs a UTF8 database"), std::string::npos) << e.what();
  }
  // Reached whether or not the open was refused, because the checks above do not return. FORCE
  // ends connections still open to the database, which would otherwise block the drop.
  admin.script(("DROP DATABASE " + name + " WITH (FORCE)").c_str());
}

// ---- db copy ------------------------------------------------------------------------------------

TEST(DbCopy, MovesEverythingAndRefusesATargetInUse) {
  TempHome home;
  TempDatabase target;
  const std::string file = home.path() + "/backend.db";
  // The s suffix keeps the bytes after the embedded zero; a plain literal would end at it and
  // leave one byte. The 0xfe byte is not valid UTF-8, so this only survives as binary data.
  const std::string sealed = "\x01\x00\xfe sealed"s;
  // A file's text may hold a zero byte, which a PostgreSQL text column cannot store, so the copy
  // has to carry it in another form.
  const std::string file_text = "line one\n\x00 nul and ünïcode"s;
  int64_t id = 0;
  {
    // The inner block closes the source store before the command opens the same file.
    auto s = open_sqlite_store({file});
    User u;
    u.email = "ada@example.test";
    u.name = "Ada";
    u.password_hash = "$argon2id$x";
    u.plan = "pro";
    u.created_at = 9;
    id = s->create_user(u)->id;
    s->set_totp(id, sealed, true);
    s->advance_totp_step(id, 77);
    // Two codes, one of them spent on the next line, so the copy has to keep the used mark of each
    // code and not only the codes.
    s->replace_backup_codes(id, {"mac-a", "mac-b"});
    s->use_backup_code(id, "mac-a", 50);
    s->put_token("tok", {id, 1, 2, 3});
    s->put_pending("pend", {id, 4000, 0});
    s->put_desktop_code("code", {id, "chal", 4000});
    IdeSessionRecord r;
    r.id = "ses_x";
    r.user_id = id;
    r.project_path = "/p";
    r.tools_json = "[1]";
    r.created_at = r.updated_at = 3;
    s->create_session(r);
    s->merge_session_files("ses_x", {{"a", file_text}, {"b", "B"}}, 4, 64);
    s->add_usage("turn-1", id, 123, 1767225600, 18000, 1766966400);
    s->keep_data_key_check("check-of-the-key");
  }
  int status = 0;
  // Runs the real program through the shell. Folding stderr into the output lets the checks below
  // see everything it printed, and the quotes keep the shell from interpreting characters of the
  // URL.
  std::string out = test::run_command(
      std::string(VEXAL_BACKEND_EXE) + " db copy --from " + file + " --to '" + target.url() + "' 2>&1", &status);
  ASSERT_EQ(status, 0) << out;
  EXPECT_NE(out.find("users: 1 rows"), std::string::npos) << out;
  EXPECT_NE(out.find("session_files: 2 rows"), std::string::npos) << out;
  // The search starts at 14 to step over the colon of the URL's scheme; the next colon stands
  // before the password, which is taken as 32 characters.
  const std::string password = target.url().substr(target.url().find(':', 14) + 1, 32);
  EXPECT_EQ(out.find(password), std::string::npos) << "the database password is never shown";

  auto pg = open_store({target.url(), 2, 5000});
  User u = *pg->user_by_email("ada@example.test");
  EXPECT_EQ(u.id, id);
  EXPECT_EQ(u.name, "Ada");
  EXPECT_EQ(u.totp_secret_sealed, sealed);
  EXPECT_TRUE(u.totp_enabled);
  EXPECT_EQ(u.totp_last_step, 77);
  EXPECT_FALSE(pg->use_backup_code(id, "mac-a", 60)) << "a used code stays used";
  EXPECT_TRUE(pg->use_backup_code(id, "mac-b", 60));
  EXPECT_EQ(pg->token("tok")->expires_at, 3);
  EXPECT_EQ(pg->pending("pend")->expires_at, 4000);
  EXPECT_EQ(pg->take_desktop_code("code")->challenge, "chal");
  EXPECT_EQ(pg->session("ses_x")->project_path, std::optional<std::string>("/p"));
  EXPECT_EQ(pg->session("ses_x")->tools_json, "[1]");
  auto files = pg->session_files("ses_x");
  ASSERT_EQ(files.size(), 2u);
  // The entry merged last comes first, so "b" is at index 0 and "a", with the zero byte, at index
  // 1.
  EXPECT_EQ(files[1].second, file_text);
  EXPECT_EQ(pg->usage(id, "5h").used, 123);
  EXPECT_FALSE(pg->add_usage("turn-1", id, 123, 1767225600, 18000, 1766966400)) << "counted turns came along";
  // The first value kept wins: a later call with another value gets the stored one back, so the
  // copied check still binds the database to its key.
  EXPECT_EQ(pg->keep_data_key_check("another key"), "check-of-the-key");
  User next;
  next.email = "new@example.test";
  next.password_hash = "h";
  // The copied rows bring their own ids, so the target's numbering has to be moved past them or
  // the next account would collide with one.
  EXPECT_GT(pg->create_user(next)->id, id) << "new accounts are numbered after the copied ones";

  out = test::run_command(
      std::string(VEXAL_BACKEND_EXE) + " db copy --from " + file + " --to '" + target.url() + "' 2>&1", &status);
  EXPECT_NE(status, 0) << out;
  EXPECT_NE(out.find("already holds accounts"), std::string::npos) << out;
  // Ada and the account added above; the refused second copy left both as they were.
  EXPECT_EQ(pg->count_users(), 2) << "nothing was added";
}

}  // namespace

TEST(PostgresSchema, ADatabaseOfVersionThreeIsBroughtUpAndItsAccountsStreamsCount) {
  TempDatabase db;
  User u;
  u.email = "kept@example.test";
  u.password_hash = "h";
  // The temporary store is destroyed at the end of this statement, so no store is open while the
  // schema is taken back a version.
  const int64_t id = open_store({db.url(), 2, 5000})->create_user(u).value().id;
  // The database as the previous version left it: no stream counts, a stream slot row of a node
  // of that version.
  auto c = db.connect();
  // Dropping the table and its version row together makes the next open apply version 4 again.
  c.script("DROP TABLE stream_counts; DELETE FROM schema_version WHERE version=4");
  // The lease of this slot runs to 999, past the 160 used below, so it still looks alive when the
  // new slots are taken.
  c.exec("INSERT INTO stream_slots(slot_id,user_id,holder,lease_until) VALUES('old',$1,'old-node',999)", {id});

  auto store = open_store({db.url(), 2, 5000});
  EXPECT_EQ(c.exec("SELECT count(*) FROM schema_version WHERE version=4").i64(0, 0), 1);
  // PostgreSQL marks an unlogged table with "u"; such a table is emptied after a crash.
  EXPECT_EQ(c.exec("SELECT relpersistence FROM pg_class WHERE relname='stream_counts'").text(0, 0), "u")
      << "counts of leases need no write-ahead log";
  EXPECT_EQ(store->user_by_id(id)->email, "kept@example.test");
  // With a limit of 2, two slots are granted and the third is refused. The older row in
  // stream_slots takes no part in this count.
  EXPECT_TRUE(store->take_stream_slot(id, "s1", "node", 2, 100, 160));
  EXPECT_TRUE(store->take_stream_slot(id, "s2", "node", 2, 100, 160));
  EXPECT_FALSE(store->take_stream_slot(id, "s3", "node", 2, 100, 160));
  EXPECT_EQ(c.exec("SELECT streams FROM stream_counts WHERE user_id=$1", {id}).i64(0, 0), 2) << "one row, counted";
  EXPECT_EQ(c.exec("SELECT count(*) FROM stream_slots").i64(0, 0), 1) << "the old node's table is left to it";
}
