// PostgreSQL store: the store several nodes share. Every operation is one short transaction (or
// one statement) on a pooled connection; races between nodes are settled by the database: a
// unique index on the e-mail, one-time codes taken by a DELETE or UPDATE that only one
// transaction can win, usage added in place by INSERT ... ON CONFLICT DO UPDATE.
#include <algorithm>
#include <map>

#include "common/log.h"
#include "pg_conn.h"
#include "pg_schema.h"
#include "pg_stream_counts.h"
#include "pg_usage.h"
#include "store.h"
#include "util.h"

namespace vexal::backend {
namespace {

using pg::Connection;
using pg::kFleeting;
using pg::Param;
using pg::Result;

// What a chat turn reads before it starts, two statements that need no answer of the other (the
// second finds the account from the token itself). The session is read whoever owns it (the
// caller tells another's from a missing one); its files only when it is the token's account's.
constexpr const char* kTurnRead =
    "SELECT s.id,s.user_id,s.project_name,s.project_path,s.skills_prompt,s.tools_json,s.created_at,"
    "s.updated_at,t.user_id,t.created_at,t.last_used_at,t.expires_at,u.id,u.email,u.name,u.plan,"
    "u.password_hash,u.totp_secret_enc,u.totp_enabled,u.totp_last_step,u.created_at,"
    "f.window_start,f.used,w.window_start,w.used "
    "FROM (SELECT 1) one LEFT JOIN ide_sessions s ON s.id=$2 "
    "LEFT JOIN auth_tokens t ON t.token_sha256=$1 LEFT JOIN users u ON u.id=t.user_id "
    "LEFT JOIN usage_windows f ON f.user_id=u.id AND f.kind='5h' "
    "LEFT JOIN usage_windows w ON w.user_id=u.id AND w.kind='week'";
// The parameters stand the other way round from kTurnRead: $1 is the session and $2 the token
// hash. A session of another account, or an unknown token, makes the EXISTS false and gives no
// rows. The files come with the highest seq first, the order that session_files gives too.
constexpr const char* kTurnFiles =
    "SELECT f.path,f.text FROM session_files f WHERE f.session_id=$1 AND EXISTS(SELECT 1 FROM ide_sessions s "
    "JOIN auth_tokens t ON t.user_id=s.user_id WHERE s.id=$1 AND t.token_sha256=$2) ORDER BY f.seq DESC";

// A text PostgreSQL cannot hold (a NUL character, bytes that are not UTF-8): no stored row has it.
bool storable(const std::string& s) { return s.find('\0') == std::string::npos && common::text::is_valid_utf8(s); }

// user_at reads these columns by position, so a change here has to be made there, in kTokenUser
// and in kTurnRead as well. It is a macro so that the WHERE clause joins it into one literal,
// whose address names the prepared statement.
#define kUserCols \
  "SELECT id,email,name,plan,password_hash,totp_secret_enc,totp_enabled,totp_last_step,created_at FROM users"

// Columns 0 to 3 are the token's and the account's start at 4, as read_token_user expects. The
// inner join gives no row for a token without an account.
#define kTokenUser                                                                                        \
  "SELECT t.user_id,t.created_at,t.last_used_at,t.expires_at,u.id,u.email,u.name,u.plan,u.password_hash," \
  "u.totp_secret_enc,u.totp_enabled,u.totp_last_step,u.created_at "                                       \
  "FROM auth_tokens t JOIN users u ON u.id=t.user_id WHERE t.token_sha256=$1"

// The order read_session relies on. kTurnRead starts with the same eight columns, so its row can
// be handed to read_session too.
#define kSessionCols \
  "SELECT id,user_id,project_name,project_path,skills_prompt,tools_json,created_at,updated_at FROM ide_sessions"

// Reads nine adjacent columns, the account's id standing at `from`: 0 for kUserCols, 4 for
// kTokenUser, 12 for kTurnRead.
User user_at(const Result& r, int row, int from) {
  User u;
  u.id = r.i64(row, from);
  u.email = r.text(row, from + 1);
  u.name = r.text(row, from + 2);
  u.plan = r.text(row, from + 3);
  u.password_hash = r.text(row, from + 4);
  u.totp_secret_sealed = r.bytes(row, from + 5);
  u.totp_enabled = r.boolean(row, from + 6);
  u.totp_last_step = r.i64(row, from + 7);
  u.created_at = r.i64(row, from + 8);
  return u;
}

std::optional<TokenUser> read_token_user(const Result& r) {
  if (r.rows() == 0) return std::nullopt;
  return TokenUser{TokenRecord{r.i64(0, 0), r.i64(0, 1), r.i64(0, 2), r.i64(0, 3)}, user_at(r, 0, 4)};
}

// Looks at row 0 only. The three optional columns keep NULL apart from an empty text; the others
// are read as present.
std::optional<IdeSessionRecord> read_session(const Result& r) {
  if (r.rows() == 0) return std::nullopt;
  IdeSessionRecord s;
  s.id = r.text(0, 0);
  s.user_id = r.i64(0, 1);
  s.project_name = r.opt_text(0, 2);
  s.project_path = r.opt_text(0, 3);
  s.skills_prompt = r.opt_text(0, 4);
  s.tools_json = r.text(0, 5);
  s.created_at = r.i64(0, 6);
  s.updated_at = r.i64(0, 7);
  return s;
}

// `one` has a row even when nothing matched, since kTurnRead joins everything to a SELECT 1; a
// missing part shows as NULL in its key column, not as a missing row. Columns 0-7 are the session,
// 8-11 the token, 12-20 the account, 21-22 the five-hour window and 23-24 the week.
TurnReads turn_reads_of(const Result& one, const Result& files) {
  TurnReads r;
  if (!one.null(0, 0)) r.session = read_session(one);
  // Tests the account's id rather than the token's, so `who` is set only when both rows exist. The
  // usage windows hang on the account, and one that has no row yet leaves its field as TurnReads
  // made it.
  if (!one.null(0, 12)) {
    r.who = TokenUser{TokenRecord{one.i64(0, 8), one.i64(0, 9), one.i64(0, 10), one.i64(0, 11)}, user_at(one, 0, 12)};
    if (!one.null(0, 21)) r.five_hour = UsageWindow{one.i64(0, 21), one.i64(0, 22), true};
    if (!one.null(0, 23)) r.week = UsageWindow{one.i64(0, 23), one.i64(0, 24), true};
  }
  for (int i = 0; i < files.rows(); ++i) r.files.emplace_back(files.text(i, 0), files.bytes(i, 1));
  return r;
}

std::optional<User> read_user(const Result& r) {
  if (r.rows() == 0) return std::nullopt;
  return user_at(r, 0, 0);
}

// The choice of pool call decides what happens when a connection turns out to be closed. `read`
// and `idempotent` run the work once more, so they take only work that may run twice. `write_one`
// fails at once, since the statement may already have run. `write` groups several statements in a
// transaction and starts again only if BEGIN itself found the connection closed.
class PostgresStore final : public Store {
 public:
  // Migrates before the constructor returns, so no method runs against an older schema; if the
  // database is away or refuses the migration, the exception leaves here and there is no store. A
  // pool size of zero or less becomes 1.
  explicit PostgresStore(const StoreOptions& o)
      : pool_(o.location, static_cast<size_t>(std::max(1, o.pool_size)), o.statement_timeout_ms) {
    pool_.write([](Connection& c) { pg::migrate(c); });
  }

  const char* kind() const override { return "postgresql"; }
  // Turns only StoreUnavailable into false; any other failure reaches the caller. A connection
  // closed by a restart is replaced within `read`, so it does not by itself make the answer false.
  bool reachable() override {
    try {
      return pool_.read([](Connection& c) { return c.exec("SELECT 1").rows() == 1; });
    } catch (const StoreUnavailable&) {
      return false;
    }
  }
  // The first value written stays: a later call inserts nothing and gets the stored value back,
  // which may differ from `check`. Comparing the two is left to the caller.
  std::string keep_data_key_check(const std::string& check) override {
    return pool_.write([&](Connection& c) {
      c.exec("INSERT INTO backend_meta(key,value) VALUES('data_key_check',$1) ON CONFLICT(key) DO NOTHING", {check});
      return c.exec("SELECT value FROM backend_meta WHERE key='data_key_check'").text(0, 0);
    });
  }

  // Empty when the e-mail is taken in any letter case, because the conflict is on lower(email) and
  // a skipped insert returns no row. Otherwise the result is the caller's own record with the new
  // id filled in, not a row read back.
  std::optional<User> create_user(const User& u) override {
    return pool_.write_one([&](Connection& c) -> std::optional<User> {
      auto r = c.exec(
          "INSERT INTO users(email,name,password_hash,plan,created_at) VALUES($1,$2,$3,$4,$5) "
          "ON CONFLICT ((lower(email))) DO NOTHING RETURNING id",
          {u.email, u.name, u.password_hash, u.plan, u.created_at});
      if (r.rows() == 0) return std::nullopt;
      User out = u;
      out.id = r.i64(0, 0);
      return out;
    });
  }
  std::optional<User> user_by_email(const std::string& email) override {
    // PostgreSQL would answer such a text with an error rather than with no rows, so an odd e-mail
    // typed by a user would become a fault instead of "no such account".
    if (!storable(email)) return std::nullopt;
    return pool_.read(
        [&](Connection& c) { return read_user(c.exec(kUserCols " WHERE lower(email)=lower($1)", {email})); });
  }
  std::optional<User> user_by_id(int64_t id) override {
    return pool_.read([&](Connection& c) { return read_user(c.exec(kUserCols " WHERE id=$1", {id})); });
  }
  int64_t count_users() override {
    return pool_.read([](Connection& c) { return c.exec("SELECT count(*) FROM users").i64(0, 0); });
  }
  std::vector<std::string> user_emails(size_t limit) override {
    return pool_.read([&](Connection& c) {
      auto r = c.exec("SELECT email FROM users ORDER BY id LIMIT $1", {static_cast<int64_t>(limit)});
      std::vector<std::string> out;
      for (int i = 0; i < r.rows(); ++i) out.push_back(r.text(i, 0));
      return out;
    });
  }
  void set_password_hash(int64_t id, const std::string& h) override {
    pool_.write_one([&](Connection& c) { c.exec("UPDATE users SET password_hash=$1 WHERE id=$2", {h, id}); });
  }
  // False means there is no such account. Setting the plan it already has still gives true, as
  // PostgreSQL counts the rows matched, not the values changed.
  bool set_plan(int64_t id, const std::string& plan) override {
    return pool_.write_one([&](Connection& c) {
      return c.exec("UPDATE users SET plan=$1 WHERE id=$2", {plan, id}).affected() > 0;
    });
  }
  // An empty secret is stored as NULL. The last step goes back to 0 with each change, so steps
  // used with the former secret do not hold back codes of the new one.
  void set_totp(int64_t id, const std::string& sealed, bool enabled) override {
    pool_.write_one([&](Connection& c) {
      c.exec("UPDATE users SET totp_secret_enc=$1, totp_enabled=$2, totp_last_step=0 WHERE id=$3",
             {sealed.empty() ? Param::null() : Param::bytes(sealed), enabled, id});
    });
  }
  bool advance_totp_step(int64_t id, int64_t step) override {
    // Of two nodes accepting the same code at once, the second finds the step already taken:
    // the row lock makes it read the first one's update before it decides.
    return pool_.write_one([&](Connection& c) {
      // With 100 stored, step 101 is taken and gives true, while 100 and 99 change nothing and
      // give false. An unknown account gives false as well.
      return c.exec("UPDATE users SET totp_last_step=$1 WHERE id=$2 AND totp_last_step<$1", {step, id}).affected() > 0;
    });
  }
  // Deleting and inserting in one transaction means that other connections see the old set or the
  // new one, never an account halfway between, and a failure keeps the old set. A MAC listed twice
  // is stored once.
  void replace_backup_codes(int64_t id, const std::vector<std::string>& macs) override {
    pool_.write([&](Connection& c) {
      c.exec("DELETE FROM backup_codes WHERE user_id=$1", {id});
      for (auto& mac : macs)
        c.exec("INSERT INTO backup_codes(user_id,code_mac) VALUES($1,$2) ON CONFLICT DO NOTHING", {id, mac});
    });
  }
  // The test for an unused code and its marking are one statement, so of two sign-ins with the
  // same code one gets true. It must not be run again after a lost connection: the second run
  // would find the code used by the first and refuse it.
  bool use_backup_code(int64_t id, const std::string& mac, int64_t now) override {
    return pool_.write_one([&](Connection& c) {
      return c.exec("UPDATE backup_codes SET used_at=$1 WHERE user_id=$2 AND code_mac=$3 AND used_at IS NULL",
                    {now, id, mac})
                 .affected() > 0;
    });
  }

  void put_token(const std::string& h, const TokenRecord& t) override {
    pool_.write_one([&](Connection& c) {
      c.exec("INSERT INTO auth_tokens(token_sha256,user_id,created_at,last_used_at,expires_at) VALUES($1,$2,$3,$4,$5)",
             {h, t.user_id, t.created_at, t.last_used_at, t.expires_at});
    });
  }
  // Expiry is not looked at here: an expired token whose row still exists is returned, with its
  // expires_at for the caller to check.
  std::optional<TokenUser> token_user(const std::string& h) override {
    return pool_.read([&](Connection& c) { return read_token_user(c.exec(kTokenUser, {h})); });
  }
  TurnReads turn_reads(const std::string& token_hash, const std::string& session_id) override {
    return pool_.read([&](Connection& c) {
      // The results come in the order of the statements, so rs[0] is the joined row and rs[1] the
      // files. Note the swapped parameters of the second.
      auto rs = c.batch({{kTurnRead, {token_hash, session_id}}, {kTurnFiles, {session_id, token_hash}}});
      return turn_reads_of(rs[0], rs[1]);
    });
  }
  TurnReads turn_reads_taking(const std::string& token_hash, const std::string& session_id, SlotAsk& ask) override {
    // The reads go with the slot's statements, in the group of takers that this node writes at the
    // time: one round trip for both.
    const std::vector<Connection::Query> reads{{kTurnRead, {token_hash, session_id}},
                                               {kTurnFiles, {session_id, token_hash}}};
    std::vector<Result> read;
    // `reads` and `read` are passed by address and used while the group is written, so both must
    // live until take returns. The group runs its reads ahead of its slot statements and hands
    // this caller's two results back in the order asked, whether or not a slot was granted.
    ask.taken = streams_.take(ask.user_id, ask.slot, ask.holder, ask.limit, ask.now, ask.lease_until, &reads, &read);
    TurnReads out = turn_reads_of(read.at(0), read.at(1));
    // The token may have gone since the node learned whose it was: then the slot is let go of.
    if (ask.taken && !(out.who && out.who->user.id == ask.user_id)) {
      // Without this the account would stay a stream short for a turn that does not start. If the
      // release fails, StreamCounts keeps the count as owed for its next group, and the exception
      // leaves this method.
      release_stream_slot(ask.slot);
      ask.taken = false;
    }
    return out;
  }
  std::optional<TokenRecord> token(const std::string& h) override {
    return pool_.read([&](Connection& c) -> std::optional<TokenRecord> {
      auto r = c.exec("SELECT user_id,created_at,last_used_at,expires_at FROM auth_tokens WHERE token_sha256=$1", {h});
      if (r.rows() == 0) return std::nullopt;
      return TokenRecord{r.i64(0, 0), r.i64(0, 1), r.i64(0, 2), r.i64(0, 3)};
    });
  }
  void touch_token(const std::string& h, int64_t now) override {
    pool_.write_one([&](Connection& c) {
      c.exec("UPDATE auth_tokens SET last_used_at=$1 WHERE token_sha256=$2", {now, h});
    });
  }
  void delete_token(const std::string& h) override {
    pool_.write_one([&](Connection& c) { c.exec("DELETE FROM auth_tokens WHERE token_sha256=$1", {h}); });
  }

  // Half-finished sign-ins go in the same transaction, so one begun earlier cannot be completed
  // into a new token afterwards. The number returned counts the deleted tokens only, not the
  // pending sign-ins or desktop codes.
  int64_t revoke_other_sign_ins(int64_t user_id, const std::string& keep_token_hash) override {
    return pool_.write([&](Connection& c) {
      const int64_t deleted =
          c.exec("DELETE FROM auth_tokens WHERE user_id=$1 AND token_sha256<>$2", {user_id, keep_token_hash})
              .affected();
      c.exec("DELETE FROM twofa_pending WHERE user_id=$1", {user_id});
      c.exec("DELETE FROM desktop_codes WHERE user_id=$1", {user_id});
      return deleted;
    });
  }

  void put_pending(const std::string& h, const PendingSignIn& p) override {
    pool_.write([&](Connection& c) {
      // Clears old rows using the new row's expiry in place of a clock: with expires_at 10000,
      // rows that expired before 6400 go. Sign-ins still open are kept as long as their lifetime
      // is no more than 3600.
      c.exec("DELETE FROM twofa_pending WHERE expires_at<$1", {p.expires_at - 3600});
      c.exec("INSERT INTO twofa_pending(temp_sha256,user_id,expires_at,attempts) VALUES($1,$2,$3,0)",
             {h, p.user_id, p.expires_at});
    });
  }
  std::optional<PendingSignIn> pending(const std::string& h) override {
    return pool_.read([&](Connection& c) -> std::optional<PendingSignIn> {
      auto r = c.exec("SELECT user_id,expires_at,attempts FROM twofa_pending WHERE temp_sha256=$1", {h});
      if (r.rows() == 0) return std::nullopt;
      return PendingSignIn{r.i64(0, 0), r.i64(0, 1), static_cast<int>(r.i64(0, 2))};
    });
  }
  // The database adds and returns the count in one statement, so guesses arriving together on
  // different nodes each get their own number.
  int bump_pending_attempts(const std::string& h) override {
    return pool_.write_one([&](Connection& c) {
      auto r = c.exec("UPDATE twofa_pending SET attempts=attempts+1 WHERE temp_sha256=$1 RETURNING attempts", {h});
      // A sign-in that is gone answers 1048576, so a caller comparing with a small limit sees too
      // many attempts rather than a fresh start.
      return r.rows() > 0 ? static_cast<int>(r.i64(0, 0)) : 1 << 20;
    });
  }
  void delete_pending(const std::string& h) override {
    pool_.write_one([&](Connection& c) { c.exec("DELETE FROM twofa_pending WHERE temp_sha256=$1", {h}); });
  }

  void put_desktop_code(const std::string& h, const DesktopCode& d) override {
    pool_.write([&](Connection& c) {
      // The same cutoff as in put_pending, taken from the new code's expiry.
      c.exec("DELETE FROM desktop_codes WHERE expires_at<$1", {d.expires_at - 3600});
      c.exec("INSERT INTO desktop_codes(code_sha256,user_id,challenge,expires_at) VALUES($1,$2,$3,$4)",
             {h, d.user_id, d.challenge, d.expires_at});
    });
  }
  // Reading the code is what uses it up: of two callers, one gets the row and the other nothing.
  // The row is gone even if the caller then finds it expired or its challenge wrong, so the code
  // cannot be tried again.
  std::optional<DesktopCode> take_desktop_code(const std::string& h) override {
    return pool_.write_one([&](Connection& c) -> std::optional<DesktopCode> {
      auto r = c.exec("DELETE FROM desktop_codes WHERE code_sha256=$1 RETURNING user_id,challenge,expires_at", {h});
      if (r.rows() == 0) return std::nullopt;
      return DesktopCode{r.i64(0, 0), r.text(0, 1), r.i64(0, 2)};
    });
  }

  void create_session(const IdeSessionRecord& s) override {
    pool_.write_one([&](Connection& c) {
      c.exec(
          "INSERT INTO ide_sessions(id,user_id,project_name,project_path,skills_prompt,tools_json,created_at,"
          "updated_at) VALUES($1,$2,$3,$4,$5,$6,$7,$8)",
          {s.id, s.user_id, s.project_name, s.project_path, s.skills_prompt, s.tools_json, s.created_at, s.updated_at});
    });
  }
  std::optional<IdeSessionRecord> session(const std::string& id) override {
    return pool_.read([&](Connection& c) { return read_session(c.exec(kSessionCols " WHERE id=$1", {id})); });
  }
  void update_session_project(const std::string& id, const ProjectContextUpdate& u, int64_t now) override {
    // The "[]" only fills $8 when there is no new list; $7 is then false and the stored tools_json
    // stays as it is.
    const std::string tools = u.tools_json.value_or("[]");
    pool_.write_one([&](Connection& c) {
      // Each field goes as a flag and a value: a false flag keeps the stored column, so a field
      // left out of the update is not overwritten with NULL. updated_at moves in either case.
      c.exec(
          "UPDATE ide_sessions SET project_name=CASE WHEN $1::boolean THEN $2::text ELSE project_name END,"
          " project_path=CASE WHEN $3::boolean THEN $4::text ELSE project_path END,"
          " skills_prompt=CASE WHEN $5::boolean THEN $6::text ELSE skills_prompt END,"
          " tools_json=CASE WHEN $7::boolean THEN $8::text ELSE tools_json END, updated_at=$9 WHERE id=$10",
          {u.project_name.has_value(), u.project_name, u.project_path.has_value(), u.project_path,
           u.skills_prompt.has_value(), u.skills_prompt, u.tools_json.has_value(), tools, now, id});
    });
  }
  // Adds to the session's files rather than replacing them, then keeps the max_files with the
  // highest seq. With a, b, c numbered 1, 2, 3 and a limit of 3, a push of a and d numbers them 4
  // and 5; d, a and c stay and b goes.
  void merge_session_files(const std::string& id, const std::map<std::string, std::string>& files, int64_t now,
                           size_t max_files) override {
    pool_.write([&](Connection& c) {
      // Pushes to one session from two nodes take turns, so each numbers its files after the other's.
      c.exec("SELECT 1 FROM ide_sessions WHERE id=$1 FOR UPDATE", {id});
      // One statement per file, because each takes MAX(seq)+1 and must see the number given just
      // before it. A file pushed again gets a new number too, so it counts as recent.
      for (auto& [path, text] : files)
        c.exec(
            "INSERT INTO session_files(session_id,path,text,updated_at,seq) VALUES($1,$2,$3,$4,"
            "(SELECT COALESCE(MAX(seq),0)+1 FROM session_files WHERE session_id=$1)) "
            "ON CONFLICT(session_id,path) DO UPDATE SET text=excluded.text, updated_at=excluded.updated_at,"
            " seq=excluded.seq",
            {id, path, Param::bytes(text), now});
      // Runs after the inserts, so the new files compete for the places too. If one push alone
      // exceeds the limit, the paths that come first in the map's order are dropped; a limit of 0
      // removes every file.
      c.exec(
          "DELETE FROM session_files WHERE session_id=$1 AND path NOT IN (SELECT path FROM session_files "
          "WHERE session_id=$1 ORDER BY seq DESC LIMIT $2)",
          {id, static_cast<int64_t>(max_files)});
      c.exec("UPDATE ide_sessions SET updated_at=$1 WHERE id=$2", {now, id});
    });
  }
  std::vector<std::pair<std::string, std::string>> session_files(const std::string& id) override {
    return pool_.read([&](Connection& c) {
      auto r = c.exec("SELECT path,text FROM session_files WHERE session_id=$1 ORDER BY seq DESC", {id});
      std::vector<std::pair<std::string, std::string>> out;
      for (int i = 0; i < r.rows(); ++i) out.emplace_back(r.text(i, 0), r.bytes(i, 1));
      return out;
    });
  }

  bool take_stream_slot(int64_t user_id, const std::string& slot, const std::string& holder, int limit, int64_t now,
                        int64_t lease_until) override {
    return streams_.take(user_id, slot, holder, limit, now, lease_until);
  }
  void release_stream_slot(const std::string& slot) override { release_stream_slots({slot}); }
  void release_stream_slots(const std::vector<std::string>& slots) override { streams_.release(slots); }
  // Answered from this store's memory without asking the database, so a slot taken through another
  // node gives false. It also turns false once a later take finds that the holder's row, and with
  // it the lease, is gone.
  bool holds_stream_slot(const std::string& slot) override { return streams_.holds(slot); }
  // Extends the rows of the holder as a whole, across its accounts; single slots have no lease of
  // their own.
  void renew_stream_slots(const std::string& holder, int64_t lease_until) override {
    streams_.renew(holder, lease_until);
  }
  void release_stream_slots_of(const std::string& holder) override { streams_.release_all_of(holder); }

  // The batch runs as one transaction, and the insert comes before the pruning so that the new
  // event is among those counted. With at 10000, window 900 and keep 5, events at 9100 or earlier
  // go, and of the later ones the five with the highest ids stay. A `keep` below 1 is raised to 1.
  void count_event(const std::string& key, int64_t at, int64_t window, int keep) override {
    pool_.write_one([&](Connection& c) {
      c.batch({
          {kFleeting, {}},
          {"INSERT INTO window_events(key_hash,at,keep_until) VALUES($1,$2,$3)", {key, at, at + window}},
          {"DELETE FROM window_events WHERE key_hash=$1 AND id NOT IN (SELECT id FROM window_events "
           "WHERE key_hash=$1 AND at>$2 ORDER BY id DESC LIMIT $3)",
           {key, at - window, static_cast<int64_t>(std::max(keep, 1))}},
      });
    });
  }
  // Returns how many events lie in the window, capped at `most`, and the earliest time among those
  // counted, or 0 when there are none. With events at 100, 200 and 300, now 350 and window 200,
  // only those after 150 count, so the answer is 2 and 200.
  std::pair<int, int64_t> read_events(const std::string& key, int64_t now, int64_t window, int most) override {
    return pool_.read([&](Connection& c) {
      auto r = c.exec(
          "SELECT count(*),COALESCE(min(at),0) FROM (SELECT at FROM window_events WHERE key_hash=$1 AND at>$2 "
          "ORDER BY id DESC LIMIT $3) newest",
          {key, now - window, static_cast<int64_t>(std::max(most, 0))});
      return std::pair<int, int64_t>{static_cast<int>(r.i64(0, 0)), r.i64(0, 1)};
    });
  }
  void reset_events(const std::string& key) override {
    pool_.idempotent([&](Connection& c) { c.exec("DELETE FROM window_events WHERE key_hash=$1", {key}); });
  }
  // keep_until is the event's time plus its window, so this removes just the events that
  // read_events would no longer count for that same window.
  void sweep_events(int64_t now) override {
    pool_.idempotent([&](Connection& c) { c.exec("DELETE FROM window_events WHERE keep_until<=$1", {now}); });
  }

  UsageWindow usage(int64_t user_id, const std::string& kind) override { return usage_.window(user_id, kind); }
  bool add_usage(const std::string& turn_id, int64_t user_id, int64_t tokens, int64_t at, int64_t five_hour,
                 int64_t week_start) override {
    return usage_.add(turn_id, user_id, tokens, at, five_hour, week_start, "");
  }
  bool add_stream_usage(const std::string& turn_id, int64_t user_id, int64_t tokens, int64_t at, int64_t five_hour,
                        int64_t week_start, const std::string& slot) override {
    return usage_.add(turn_id, user_id, tokens, at, five_hour, week_start, slot);
  }

 private:
  // The order matters: members are built from the top down and destroyed from the bottom up, and
  // streams_ is given pool_, usage_ both of them.
  pg::Pool pool_;
  pg::StreamCounts streams_{pool_};
  pg::Usage usage_{pool_, streams_};
};

}  // namespace

// Throws std::invalid_argument for a location that libpq cannot parse, before any connection is
// tried; a database that cannot be reached shows up later, from the constructor.
std::unique_ptr<Store> open_postgres_store(const StoreOptions& o) {
  // The password, in the URL or as a parameter of it, is masked in every line from now on.
  char* err = nullptr;
  if (PQconninfoOption* opts = PQconninfoParse(o.location.c_str(), &err)) {
    // libpq ends the array with an entry whose keyword is null and lists options that were not
    // given with a null value, hence both checks.
    for (PQconninfoOption* p = opts; p->keyword; ++p)
      if (p->val && std::string(p->keyword) == "password") common::log::add_secret(p->val);
    PQconninfoFree(opts);
  } else {
    // libpq's message is freed unread, as it can quote the URL, and no password has been
    // registered for masking at this point.
    PQfreemem(err);
    throw std::invalid_argument("the database URL does not parse: " + describe_location(o.location));
  }
  // Comes after the masking, since the constructor already connects and its failures may be
  // logged.
  return std::make_unique<PostgresStore>(o);
}

}  // namespace vexal::backend
