#include "sqlite_schema.h"

#include <cstdint>
#include <string>

#include "store.h"
#include "util.h"

namespace vexal::backend::sqlite {
namespace {

// The schema, one step per version; a step is never changed once released, a new one is added.
const char* kMigrations[] = {
    // version 1
    R"(
CREATE TABLE users(
  id INTEGER PRIMARY KEY,
  email TEXT NOT NULL UNIQUE COLLATE NOCASE,
  name TEXT NOT NULL DEFAULT '',
  password_hash TEXT NOT NULL,
  plan TEXT NOT NULL DEFAULT 'free',
  totp_secret_enc BLOB,
  totp_enabled INTEGER NOT NULL DEFAULT 0,
  totp_last_step INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL);
CREATE TABLE backup_codes(
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  code_mac TEXT NOT NULL,
  used_at INTEGER,
  PRIMARY KEY(user_id, code_mac));
CREATE TABLE auth_tokens(
  token_sha256 TEXT PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  created_at INTEGER NOT NULL,
  last_used_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL);
CREATE TABLE twofa_pending(
  temp_sha256 TEXT PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  expires_at INTEGER NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0);
CREATE TABLE desktop_codes(
  code_sha256 TEXT PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  challenge TEXT NOT NULL,
  expires_at INTEGER NOT NULL);
CREATE TABLE ide_sessions(
  id TEXT PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  project_name TEXT, project_path TEXT, skills_prompt TEXT,
  tools_json TEXT NOT NULL DEFAULT '[]',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL);
CREATE INDEX ide_sessions_user ON ide_sessions(user_id);
CREATE TABLE session_files(
  session_id TEXT NOT NULL REFERENCES ide_sessions(id) ON DELETE CASCADE,
  path TEXT NOT NULL,
  text TEXT NOT NULL,
  updated_at INTEGER NOT NULL,
  seq INTEGER NOT NULL,
  PRIMARY KEY(session_id, path));
CREATE TABLE usage_windows(
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  kind TEXT NOT NULL,
  window_start INTEGER NOT NULL,
  used INTEGER NOT NULL,
  PRIMARY KEY(user_id, kind));
)",
    // version 2: the turns already counted, so a write retried after its answer was lost adds
    // nothing twice; facts about the database itself (the data key's check value)
    R"(
CREATE TABLE usage_turns(
  turn_id TEXT PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  at INTEGER NOT NULL);
CREATE INDEX usage_turns_at ON usage_turns(at);
CREATE TABLE backend_meta(
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL);
)",
    // version 3: what nodes sharing the database count together: the chat streams each account holds
    // open, and failed sign-ins per key (a hash of an account at an address, of an address)
    R"(
CREATE TABLE stream_slots(
  slot_id TEXT PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  holder TEXT NOT NULL,
  lease_until INTEGER NOT NULL);
CREATE INDEX stream_slots_user ON stream_slots(user_id);
CREATE INDEX stream_slots_holder ON stream_slots(holder);
CREATE TABLE window_events(
  id INTEGER PRIMARY KEY,
  key_hash TEXT NOT NULL,
  at INTEGER NOT NULL,
  keep_until INTEGER NOT NULL);
CREATE INDEX window_events_key ON window_events(key_hash, id);
CREATE INDEX window_events_keep ON window_events(keep_until);
)",
    // version 4: nothing here. PostgreSQL counts its nodes' streams per account and node; a node
    // alone on its file counts them in its memory.
    "",
};

static_assert(sizeof kMigrations / sizeof kMigrations[0] == kSchemaVersion);

// BEGIN IMMEDIATE takes the file's write lock at once; anything thrown before commit() rolls back.
struct Tx {
  explicit Tx(Conn& c) : db(c) { db.exec("BEGIN IMMEDIATE"); }
  ~Tx() {
    if (!done) sqlite3_exec(db.db(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;
  void commit() {
    db.exec("COMMIT");
    done = true;
  }
  Conn& db;
  bool done = false;
};

}  // namespace

// Under the write lock (BEGIN IMMEDIATE), so nodes starting together on one file migrate it
// once. The version is kept in schema_version; files from before that table hold it in
// user_version, which stays in step so that an older program still refuses a newer file.
void migrate(Conn& db) {
  Tx tx(db);
  bool has_table = false;
  {
    Stmt has(db, "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='schema_version'");
    has.step();
    has_table = has.i64(0) > 0;
  }
  int64_t version = 0;
  if (has_table) {
    Stmt v(db, "SELECT COALESCE(MAX(version),0) FROM schema_version");
    v.step();
    version = v.i64(0);
  } else {
    Stmt v(db, "PRAGMA user_version");
    v.step();
    version = v.i64(0);
  }
  const int64_t latest = static_cast<int64_t>(sizeof kMigrations / sizeof kMigrations[0]);
  if (version > latest) throw NewerSchema(version, latest);
  if (version == latest && has_table) return;  // the transaction ends unchanged
  db.exec("CREATE TABLE IF NOT EXISTS schema_version(version INTEGER NOT NULL, applied_at INTEGER NOT NULL)");
  SystemClock clock;
  auto record = [&](int64_t v) {
    Stmt s(db, "INSERT INTO schema_version(version,applied_at) VALUES(?,?)");
    s.bind(1, v).bind(2, clock.now()).step();
  };
  if (!has_table && version > 0) record(version);
  for (int64_t i = version; i < latest; ++i) {
    db.exec(kMigrations[i]);
    record(i + 1);
  }
  db.exec(("PRAGMA user_version=" + std::to_string(latest)).c_str());
  tx.commit();
}

}  // namespace vexal::backend::sqlite
