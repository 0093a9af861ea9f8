/*
 * Copies a SQLite database into an empty PostgreSQL one, driven by a list that pairs a SELECT with
 * an INSERT and the kind of each column. The copy reads inside one SQLite transaction and writes
 * inside one PostgreSQL transaction, so a failure part way leaves the target without any copied
 * row. Before the first row it checks both locations, the source's schema version and that the
 * target holds no accounts or sessions. Each row then passes through a reused buffer that turns
 * SQLite values into PostgreSQL parameters.
 */
#include "db_copy.h"

#include <ostream>
#include <stdexcept>
#include <vector>

#include "pg_conn.h"
#include "sqlite_conn.h"

namespace vexal::backend {
namespace {

// How a column's value goes across: SQLite's integers, texts and blobs become PostgreSQL's
// bigints, texts, bytea and booleans.
enum class Col { integer, opt_integer, text, opt_text, bytea, opt_bytea, boolean };

// The select's columns, the insert's $1, $2 and so on, and cols must agree in number and order,
// since read_row matches them by position alone. A column added to one has to be added to all
// three.
struct Table {
  const char* name;
  const char* select;  // from the SQLite file, in key order
  const char* insert;  // into PostgreSQL
  std::vector<Col> cols;
  // Compared with the source's version: a table with 2 here is skipped for a version 1 file, where
  // selecting from it would fail.
  int64_t since_version = 1;  // tables added by a later schema step
};

// Rows are inserted in this order, so users stand before the tables that carry a user_id, and
// ide_sessions before session_files. A new table belongs after those its rows refer to.
const std::vector<Table>& tables() {
  static const std::vector<Table> t = {
      {"users",
       "SELECT id,email,name,password_hash,plan,totp_secret_enc,totp_enabled,totp_last_step,created_at FROM users "
       "ORDER BY id",
       "INSERT INTO users(id,email,name,password_hash,plan,totp_secret_enc,totp_enabled,totp_last_step,created_at) "
       "VALUES($1,$2,$3,$4,$5,$6,$7,$8,$9)",
       {Col::integer, Col::text, Col::text, Col::text, Col::text, Col::opt_bytea, Col::boolean, Col::integer,
        Col::integer}},
      {"backup_codes",
       "SELECT user_id,code_mac,used_at FROM backup_codes ORDER BY user_id,code_mac",
       "INSERT INTO backup_codes(user_id,code_mac,used_at) VALUES($1,$2,$3)",
       {Col::integer, Col::text, Col::opt_integer}},
      {"auth_tokens",
       "SELECT token_sha256,user_id,created_at,last_used_at,expires_at FROM auth_tokens ORDER BY token_sha256",
       "INSERT INTO auth_tokens(token_sha256,user_id,created_at,last_used_at,expires_at) VALUES($1,$2,$3,$4,$5)",
       {Col::text, Col::integer, Col::integer, Col::integer, Col::integer}},
      {"twofa_pending",
       "SELECT temp_sha256,user_id,expires_at,attempts FROM twofa_pending ORDER BY temp_sha256",
       "INSERT INTO twofa_pending(temp_sha256,user_id,expires_at,attempts) VALUES($1,$2,$3,$4)",
       {Col::text, Col::integer, Col::integer, Col::integer}},
      {"desktop_codes",
       "SELECT code_sha256,user_id,challenge,expires_at FROM desktop_codes ORDER BY code_sha256",
       "INSERT INTO desktop_codes(code_sha256,user_id,challenge,expires_at) VALUES($1,$2,$3,$4)",
       {Col::text, Col::integer, Col::text, Col::integer}},
      {"ide_sessions",
       "SELECT id,user_id,project_name,project_path,skills_prompt,tools_json,created_at,updated_at FROM ide_sessions "
       "ORDER BY id",
       "INSERT INTO ide_sessions(id,user_id,project_name,project_path,skills_prompt,tools_json,created_at,updated_at) "
       "VALUES($1,$2,$3,$4,$5,$6,$7,$8)",
       {Col::text, Col::integer, Col::opt_text, Col::opt_text, Col::opt_text, Col::text, Col::integer, Col::integer}},
      {"session_files",
       "SELECT session_id,path,text,updated_at,seq FROM session_files ORDER BY session_id,seq",
       "INSERT INTO session_files(session_id,path,text,updated_at,seq) VALUES($1,$2,$3,$4,$5)",
       {Col::text, Col::text, Col::bytea, Col::integer, Col::integer}},
      {"usage_windows",
       "SELECT user_id,kind,window_start,used FROM usage_windows ORDER BY user_id,kind",
       "INSERT INTO usage_windows(user_id,kind,window_start,used) VALUES($1,$2,$3,$4)",
       {Col::integer, Col::text, Col::integer, Col::integer}},
      {"usage_turns",
       "SELECT turn_id,user_id,at FROM usage_turns ORDER BY turn_id",
       "INSERT INTO usage_turns(turn_id,user_id,at) VALUES($1,$2,$3)",
       {Col::text, Col::integer, Col::integer},
       2},
      // The data key's check value goes along: a node given another key file then refuses to start.
      {"backend_meta",
       "SELECT key,value FROM backend_meta ORDER BY key",
       "INSERT INTO backend_meta(key,value) VALUES($1,$2)",
       {Col::text, Col::text},
       2},
  };
  return t;
}

// Looks for the version in two places: the schema_version table when there is one, else SQLite's
// user_version header field. That field is 0 in a database where nobody set it, and the caller
// takes 0 as a foreign file.
int64_t source_version(sqlite::Conn& db) {
  {
    // Asked of the catalog first, because a SELECT from a table that does not exist is an error in
    // SQLite, not an empty result.
    sqlite::Stmt has(db, "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='schema_version'");
    has.step();
    if (has.i64(0) > 0) {
      // MAX over an empty table gives NULL; COALESCE makes it 0, which the caller refuses like a
      // file with no version.
      sqlite::Stmt v(db, "SELECT COALESCE(MAX(version),0) FROM schema_version");
      v.step();
      return v.i64(0);
    }
  }
  sqlite::Stmt v(db, "PRAGMA user_version");
  v.step();
  return v.i64(0);
}

// One row's values, held while its parameters point at them.
struct Row {
  std::vector<std::optional<std::string>> values;
  std::vector<pg::Param> params;
};

// Works in two passes: the first turns the current row into optional strings, the second builds
// the parameters over them. The statement must stand on a row, so step() has to have returned
// true.
void read_row(sqlite::Stmt& s, const Table& t, Row& row) {
  // The same Row serves every row of every table, so each value is set back to empty here; a NULL
  // column then just stays empty.
  row.values.assign(t.cols.size(), std::nullopt);
  row.params.clear();
  for (size_t i = 0; i < t.cols.size(); ++i) {
    int c = static_cast<int>(i);
    Col k = t.cols[i];
    bool nullable = k == Col::opt_integer || k == Col::opt_text || k == Col::opt_bytea;
    if (s.is_null(c)) {
      // Stops the whole copy: the exception reaches copy_sqlite_to_postgres, which rolls the
      // target back.
      if (!nullable) throw std::runtime_error(std::string(t.name) + ": a NULL where none may be");
      continue;
    }
    // Numbers cross as decimal text and booleans as words, so a stored 1 becomes "true" and 0
    // becomes "false". Texts and blobs are both fetched with text() and told apart only in the
    // second pass.
    if (k == Col::integer || k == Col::opt_integer)
      row.values[i] = std::to_string(s.i64(c));
    else if (k == Col::boolean)
      row.values[i] = s.i64(c) != 0 ? "true" : "false";
    else
      row.values[i] = s.text(c);
  }
  // Starts only when all values are in place, as a parameter must not outlive or precede the
  // string it was made from.
  for (size_t i = 0; i < t.cols.size(); ++i) {
    Col k = t.cols[i];
    if (!row.values[i])
      row.params.push_back(pg::Param::null());
    else if (k == Col::bytea || k == Col::opt_bytea)
      row.params.push_back(pg::Param::bytes(*row.values[i]));
    else
      row.params.emplace_back(*row.values[i]);
  }
}

}  // namespace

void copy_sqlite_to_postgres(const std::string& from, const StoreOptions& to, std::ostream& progress) {
  // Both locations are checked before anything is opened, so swapped arguments end here with
  // neither database touched.
  if (is_postgres_url(from)) throw std::invalid_argument("--from names the SQLite file to copy");
  if (!is_postgres_url(to.location)) throw std::invalid_argument("--to needs a postgres:// or postgresql:// URL");
  sqlite::Conn src(from, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  // Waits up to five seconds for a lock held by another connection instead of failing at once.
  src.exec("PRAGMA busy_timeout=5000");
  // One read transaction: the copy is of one moment of the file.
  src.exec("BEGIN");
  // In SQLite a plain BEGIN takes no snapshot until the first read, which is this one; the version
  // and the rows copied later therefore belong to the same state.
  const int64_t version = source_version(src);
  if (version == 0) throw std::runtime_error(from + " is not a vexal-backend database");
  if (version > kSchemaVersion) throw NewerSchema(version, kSchemaVersion);

  // The store is wanted only for the schema work done on opening it, and is let go before the
  // copy's own connection opens.
  open_postgres_store(to).reset();  // makes or brings up the target's schema
  pg::Connection dst(to.location, to.statement_timeout_ms);
  dst.begin();
  // Runs inside the target's transaction and before the first write, so a refusal has nothing to
  // undo.
  for (const char* check : {"SELECT count(*) FROM users", "SELECT count(*) FROM ide_sessions"})
    if (dst.exec(check).i64(0, 0) > 0) {
      dst.rollback();
      throw std::runtime_error(describe_location(to.location) +
                               " already holds accounts or sessions; db copy only fills an empty database");
    }
  // Left by the target's first start (a check value this copy brings along instead).
  dst.exec("DELETE FROM backend_meta");
  try {
    Row row;
    for (const Table& t : tables()) {
      // For a version 1 source this passes over usage_turns and backend_meta, which get no rows
      // and no progress line.
      if (version < t.since_version) continue;
      sqlite::Stmt s(src, t.select);
      int64_t n = 0;
      while (s.step()) {
        read_row(s, t, row);
        dst.exec(t.insert, row.params);
        // A table of 25000 rows reports at 10000 and 20000, then once more with its total below.
        if (++n % 10000 == 0) progress << "  " << t.name << ": " << n << " rows so far\n" << std::flush;
      }
      progress << t.name << ": " << n << " rows\n" << std::flush;
    }
    // New accounts are numbered after the copied ones.
    dst.exec(
        "SELECT setval(pg_get_serial_sequence('users','id'), COALESCE((SELECT MAX(id) FROM users), 0) + 1, false)");
    // Everything written since begin(), the cleared backend_meta included, becomes visible to
    // others at this point.
    dst.commit();
  } catch (...) {
    // Undoes the tables already finished too, whatever their progress lines said, and passes the
    // error on to the caller.
    dst.rollback();
    throw;
  }
  // Only ends the read transaction; the source was opened read-only and has no changes to keep.
  src.exec("COMMIT");
}

}  // namespace vexal::backend
