// SQLite store in WAL mode: writes on one connection, each a short transaction under one lock;
// reads on connections of their own, which WAL lets run beside the writer and each other; the log
// folded back into the file mostly on a connection of its own, beside the writer's commits.
// Every connection prepares a statement once and keeps it for the next call.
#include <algorithm>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "group_commit.h"
#include "sqlite_conn.h"
#include "sqlite_schema.h"
#include "sqlite_usage.h"
#include "util.h"

namespace vexal::backend {
namespace {

using sqlite::Conn;
using sqlite::Readers;
using sqlite::ReadTx;
using sqlite::Stmt;

// A macro rather than a constant, so the compiler joins it with the WHERE text that follows it
// into one literal. read_user picks the columns by position, 0 for id up to 8 for created_at, so a
// change of order here must be made there too. token_user_on has its own list, with the user's
// columns starting at 4.
#define kUserCols \
  "SELECT id,email,name,plan,password_hash,totp_secret_enc,totp_enabled,totp_last_step,created_at FROM users"

// Methods that write hold m_ from before their first statement until they return, because
// sqlite3_changes and an open transaction belong to the connection, not to the thread. Methods
// that just read borrow a connection from readers_ and leave m_ alone. In both, the lock or the
// borrowed connection is declared before the Stmt, so the statement is let go first, while the
// connection is still this thread's.
class SqliteStore final : public Store {
 public:
  // readers_ is built before this body runs, so on a first start neither the directory nor the
  // file exists yet, and building it must not need them. A pool size of zero or less becomes 1;
  // cast unclamped, a negative one would turn into a huge size_t.
  explicit SqliteStore(const StoreOptions& o)
      : readers_(o.location, static_cast<size_t>(std::max(1, o.pool_size)), o.statement_timeout_ms) {
    const std::string& path = o.location;
    std::filesystem::path p(path);
    // A bare file name has no parent path, and then there is no directory to create.
    if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
    // NOMUTEX drops SQLite's own lock on this connection, so m_ is what keeps two threads from
    // using it at once.
    db_ = std::make_unique<Conn>(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
    // Done once the open has created the file and before the switch to WAL: SQLite gives the log
    // and shared-memory files it creates the permissions of the database file.
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::replace);
    // The wait first: nodes starting together on one file wait for each other's set-up.
    exec(("PRAGMA busy_timeout=" + std::to_string(o.statement_timeout_ms)).c_str());
    // Switching a new file to WAL can be refused at once, without the wait, while another
    // connection switches it too: tried again until the time-out.
    for (int waited = 0;; waited += 10) {
      try {
        exec("PRAGMA journal_mode=WAL");
        break;
      } catch (const StoreUnavailable&) {
        // Counts the sleeps, not the time spent in the attempts. With a time-out of 25 the
        // attempts at 0, 10 and 20 are each followed by a sleep, and a failure at 30 is passed on
        // to the caller.
        if (waited >= o.statement_timeout_ms) throw;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    // SQLite keeps this setting per connection, and the schema's ON DELETE CASCADE clauses depend
    // on it. It has no effect inside a transaction, so it is set before migrate opens one.
    exec("PRAGMA foreign_keys=ON");
    // In WAL mode a commit then does not wait for the log to reach the disk: a power cut can lose
    // the latest commits but does not corrupt the file.
    exec("PRAGMA synchronous=NORMAL");
    migrate();
    checkpoints_ = std::make_unique<sqlite::Checkpointer>(path, db_->db());
  }

  const char* kind() const override { return "sqlite"; }
  // Runs a real query, so a file that cannot be read gives false; the exception is swallowed
  // because the answer is the result. It does not wait for the writer's lock.
  bool reachable() override {
    try {
      auto conn = readers_.take();
      Stmt s(*conn, "SELECT 1");
      return s.step();
    } catch (const std::exception&) {
      return false;
    }
  }
  // The first value stored wins. If "a" is kept and a later call brings "b", the insert does
  // nothing and "a" comes back, so the caller learns of a mismatch by comparing the result with
  // what it passed.
  std::string keep_data_key_check(const std::string& check) override {
    std::lock_guard lk(m_);
    Stmt put(*db_, "INSERT INTO backend_meta(key,value) VALUES('data_key_check',?) ON CONFLICT(key) DO NOTHING");
    put.bind(1, check).step();
    Stmt get(*db_, "SELECT value FROM backend_meta WHERE key='data_key_check'");
    get.step();
    return get.text(0);
  }

  std::optional<User> create_user(const User& u) override {
    std::lock_guard lk(m_);
    Stmt s(*db_,
           "INSERT INTO users(email,name,password_hash,plan,created_at) VALUES(?,?,?,?,?) "
           "ON CONFLICT(email) DO NOTHING RETURNING id");
    s.bind(1, u.email).bind(2, u.name).bind(3, u.password_hash).bind(4, u.plan).bind(5, u.created_at);
    // RETURNING gives no row when the insert was skipped, which is how a taken email is told from
    // a new account. The column is NOCASE, so two emails that differ just in the case of ASCII
    // letters conflict.
    if (!s.step()) return std::nullopt;
    User out = u;
    out.id = s.i64(0);
    return out;
  }

  // The comparison takes the column's NOCASE collation, so the email is found whatever the case of
  // its ASCII letters, in step with the uniqueness rule create_user relies on.
  std::optional<User> user_by_email(const std::string& email) override {
    auto conn = readers_.take();
    Stmt s(*conn, kUserCols " WHERE email=?");
    s.bind(1, email);
    return read_user(s);
  }
  std::optional<User> user_by_id(int64_t id) override {
    auto conn = readers_.take();
    Stmt s(*conn, kUserCols " WHERE id=?");
    s.bind(1, id);
    return read_user(s);
  }
  int64_t count_users() override {
    auto conn = readers_.take();
    Stmt s(*conn, "SELECT COUNT(*) FROM users");
    s.step();
    return s.i64(0);
  }
  // In order of id. A limit of 0 gives an empty list.
  std::vector<std::string> user_emails(size_t limit) override {
    auto conn = readers_.take();
    Stmt s(*conn, "SELECT email FROM users ORDER BY id LIMIT ?");
    s.bind(1, static_cast<int64_t>(limit));
    std::vector<std::string> out;
    while (s.step()) out.push_back(s.text(0));
    return out;
  }
  void set_password_hash(int64_t id, const std::string& h) override {
    std::lock_guard lk(m_);
    Stmt s(*db_, "UPDATE users SET password_hash=? WHERE id=?");
    s.bind(1, h).bind(2, id).step();
  }
  bool set_plan(int64_t id, const std::string& plan) override {
    std::lock_guard lk(m_);
    Stmt s(*db_, "UPDATE users SET plan=? WHERE id=?");
    s.bind(1, plan).bind(2, id).step();
    // Counts rows matched, not values altered: setting the plan an account already has still gives
    // true, and false means no such id.
    return sqlite3_changes(db_->db()) > 0;
  }
  // The last step goes back to 0 along with the secret; otherwise advance_totp_step would measure
  // codes of the new secret against a step used with the old one.
  void set_totp(int64_t id, const std::string& sealed, bool enabled) override {
    std::lock_guard lk(m_);
    Stmt s(*db_, "UPDATE users SET totp_secret_enc=?, totp_enabled=?, totp_last_step=0 WHERE id=?");
    // An empty sealed secret is stored as NULL, not as a blob of no bytes.
    if (sealed.empty()) {
      s.bind(1, std::optional<std::string>());
    } else {
      s.bind_blob(1, sealed);
    }
    s.bind(2, int64_t{enabled}).bind(3, id).step();
  }
  // Check and update are one statement, so of two requests with the same code one wins. From a
  // last step of 99, step 100 is stored and gives true; a second 100 finds 100<100 false, changes
  // nothing and gives false, as does an older step or an unknown id.
  bool advance_totp_step(int64_t id, int64_t step) override {
    std::lock_guard lk(m_);
    Stmt s(*db_, "UPDATE users SET totp_last_step=? WHERE id=? AND totp_last_step<?");
    s.bind(1, step).bind(2, id).bind(3, step).step();
    return sqlite3_changes(db_->db()) > 0;
  }
  // One transaction, so a failure part way leaves the old codes in place instead of a partial set.
  // An empty list leaves the account with no codes.
  void replace_backup_codes(int64_t id, const std::vector<std::string>& macs) override {
    std::lock_guard lk(m_);
    Tx tx(*this);
    Stmt d(*db_, "DELETE FROM backup_codes WHERE user_id=?");
    d.bind(1, id).step();
    for (auto& mac : macs) {
      // OR IGNORE lets a mac that occurs twice in the list count as one row instead of failing the
      // whole replacement.
      Stmt s(*db_, "INSERT OR IGNORE INTO backup_codes(user_id,code_mac) VALUES(?,?)");
      s.bind(1, id).bind(2, mac).step();
    }
    tx.commit();
  }
  bool use_backup_code(int64_t id, const std::string& mac, int64_t now) override {
    std::lock_guard lk(m_);
    // The used_at IS NULL test makes a code work once: a second use matches no row and gives
    // false. The row stays, marked with the time of use, until the codes are replaced.
    Stmt s(*db_, "UPDATE backup_codes SET used_at=? WHERE user_id=? AND code_mac=? AND used_at IS NULL");
    s.bind(1, now).bind(2, id).bind(3, mac).step();
    return sqlite3_changes(db_->db()) > 0;
  }

  void put_token(const std::string& h, const TokenRecord& t) override {
    std::lock_guard lk(m_);
    Stmt s(*db_, "INSERT INTO auth_tokens(token_sha256,user_id,created_at,last_used_at,expires_at) VALUES(?,?,?,?,?)");
    s.bind(1, h).bind(2, t.user_id).bind(3, t.created_at).bind(4, t.last_used_at).bind(5, t.expires_at).step();
  }
  // Expiry is not looked at here: a row past its expires_at is returned like another, and the
  // caller has to compare the time.
  std::optional<TokenRecord> token(const std::string& h) override {
    auto conn = readers_.take();
    Stmt s(*conn, "SELECT user_id,created_at,last_used_at,expires_at FROM auth_tokens WHERE token_sha256=?");
    s.bind(1, h);
    if (!s.step()) return std::nullopt;
    return TokenRecord{s.i64(0), s.i64(1), s.i64(2), s.i64(3)};
  }
  std::optional<TokenUser> token_user(const std::string& h) override {
    auto conn = readers_.take();
    return token_user_on(*conn, h);
  }
  // Takes the connection as a parameter so that turn_reads can run it inside its own read
  // transaction; token_user passes a connection borrowed for the one call.
  static std::optional<TokenUser> token_user_on(Conn& conn, const std::string& h) {
    // Columns 0 to 3 fill the token and 4 to 12 the user; the indices below follow this order.
    Stmt s(conn,
           "SELECT t.user_id,t.created_at,t.last_used_at,t.expires_at,u.id,u.email,u.name,u.plan,u.password_hash,"
           "u.totp_secret_enc,u.totp_enabled,u.totp_last_step,u.created_at "
           "FROM auth_tokens t JOIN users u ON u.id=t.user_id WHERE t.token_sha256=?");
    s.bind(1, h);
    if (!s.step()) return std::nullopt;
    TokenUser out;
    out.token = TokenRecord{s.i64(0), s.i64(1), s.i64(2), s.i64(3)};
    out.user.id = s.i64(4);
    out.user.email = s.text(5);
    out.user.name = s.text(6);
    out.user.plan = s.text(7);
    out.user.password_hash = s.text(8);
    out.user.totp_secret_sealed = s.text(9);
    out.user.totp_enabled = s.i64(10) != 0;
    out.user.totp_last_step = s.i64(11);
    out.user.created_at = s.i64(12);
    return out;
  }
  void touch_token(const std::string& h, int64_t now) override {
    std::lock_guard lk(m_);
    Stmt s(*db_, "UPDATE auth_tokens SET last_used_at=? WHERE token_sha256=?");
    s.bind(1, now).bind(2, h).step();
  }
  void delete_token(const std::string& h) override {
    std::lock_guard lk(m_);
    Stmt s(*db_, "DELETE FROM auth_tokens WHERE token_sha256=?");
    s.bind(1, h).step();
  }

  // Ends the account's other tokens together with its half-finished sign-ins and desktop codes, in
  // one transaction, so none of these remains as a way in after the others are gone. The result
  // counts tokens alone. A kept hash that matches no row means every token of the account goes.
  int64_t revoke_other_sign_ins(int64_t user_id, const std::string& keep_token_hash) override {
    std::lock_guard lk(m_);
    Tx tx(*this);
    Stmt t(*db_, "DELETE FROM auth_tokens WHERE user_id=? AND token_sha256<>?");
    t.bind(1, user_id).bind(2, keep_token_hash).step();
    // Read before the next DELETE, which would replace the count with its own.
    const int64_t deleted = sqlite3_changes(db_->db());
    Stmt p(*db_, "DELETE FROM twofa_pending WHERE user_id=?");
    p.bind(1, user_id).step();
    Stmt c(*db_, "DELETE FROM desktop_codes WHERE user_id=?");
    c.bind(1, user_id).step();
    tx.commit();
    return deleted;
  }

  void put_pending(const std::string& h, const PendingSignIn& p) override {
    std::lock_guard lk(m_);
    Stmt clean(*db_, "DELETE FROM twofa_pending WHERE expires_at<?");
    // No clock is passed in, so the new row's expiry serves as the measure: with expires_at 10000,
    // rows that expired before 6400 go. Sign-ins still running are spared as long as they last at
    // most an hour.
    clean.bind(1, p.expires_at - 3600).step();
    Stmt s(*db_, "INSERT INTO twofa_pending(temp_sha256,user_id,expires_at,attempts) VALUES(?,?,?,0)");
    s.bind(1, h).bind(2, p.user_id).bind(3, p.expires_at).step();
  }
  // Returns an expired row too, with its attempts so far; judging both is left to the caller.
  std::optional<PendingSignIn> pending(const std::string& h) override {
    auto conn = readers_.take();
    Stmt s(*conn, "SELECT user_id,expires_at,attempts FROM twofa_pending WHERE temp_sha256=?");
    s.bind(1, h);
    if (!s.step()) return std::nullopt;
    return PendingSignIn{s.i64(0), s.i64(1), static_cast<int>(s.i64(2))};
  }
  int bump_pending_attempts(const std::string& h) override {
    std::lock_guard lk(m_);
    Stmt s(*db_, "UPDATE twofa_pending SET attempts=attempts+1 WHERE temp_sha256=? RETURNING attempts");
    s.bind(1, h);
    // A missing row gives 1048576, so a caller that compares the count with a limit treats an
    // unknown or deleted sign-in as having used up its attempts.
    return s.step() ? static_cast<int>(s.i64(0)) : 1 << 20;
  }
  void delete_pending(const std::string& h) override {
    std::lock_guard lk(m_);
    Stmt s(*db_, "DELETE FROM twofa_pending WHERE temp_sha256=?");
    s.bind(1, h).step();
  }

  void put_desktop_code(const std::string& h, const DesktopCode& c) override {
    std::lock_guard lk(m_);
    Stmt clean(*db_, "DELETE FROM desktop_codes WHERE expires_at<?");
    // The same sweep as in put_pending, measured from the new code's expiry, so it rests on codes
    // lasting at most an hour.
    clean.bind(1, c.expires_at - 3600).step();
    Stmt s(*db_, "INSERT INTO desktop_codes(code_sha256,user_id,challenge,expires_at) VALUES(?,?,?,?)");
    s.bind(1, h).bind(2, c.user_id).bind(3, c.challenge).bind(4, c.expires_at).step();
  }
  // Reading and deleting are one statement, so of two callers with the same code one gets the row
  // and the other nullopt. An expired code is also deleted and returned; the caller checks
  // expires_at and the challenge.
  std::optional<DesktopCode> take_desktop_code(const std::string& h) override {
    std::lock_guard lk(m_);
    Stmt s(*db_, "DELETE FROM desktop_codes WHERE code_sha256=? RETURNING user_id,challenge,expires_at");
    s.bind(1, h);
    if (!s.step()) return std::nullopt;
    // Copied before the next step, since a step moves the statement off the row its columns came
    // from.
    DesktopCode c{s.i64(0), s.text(1), s.i64(2)};
    while (s.step()) {}
    return c;
  }

  void create_session(const IdeSessionRecord& r) override {
    std::lock_guard lk(m_);
    Stmt s(*db_,
           "INSERT INTO ide_sessions(id,user_id,project_name,project_path,skills_prompt,tools_json,created_at,"
           "updated_at) VALUES(?,?,?,?,?,?,?,?)");
    s.bind(1, r.id).bind(2, r.user_id).bind(3, r.project_name).bind(4, r.project_path).bind(5, r.skills_prompt);
    s.bind(6, r.tools_json).bind(7, r.created_at).bind(8, r.updated_at).step();
  }
  std::optional<IdeSessionRecord> session(const std::string& id) override {
    auto conn = readers_.take();
    return session_on(*conn, id);
  }
  // Finds a session by id alone, whoever owns it. Callers compare user_id themselves, as
  // turn_reads does before it reads the files.
  static std::optional<IdeSessionRecord> session_on(Conn& conn, const std::string& id) {
    Stmt s(conn,
           "SELECT id,user_id,project_name,project_path,skills_prompt,tools_json,created_at,updated_at "
           "FROM ide_sessions WHERE id=?");
    s.bind(1, id);
    if (!s.step()) return std::nullopt;
    IdeSessionRecord r;
    r.id = s.text(0);
    r.user_id = s.i64(1);
    r.project_name = s.opt_text(2);
    r.project_path = s.opt_text(3);
    r.skills_prompt = s.opt_text(4);
    r.tools_json = s.text(5);
    r.created_at = s.i64(6);
    r.updated_at = s.i64(7);
    return r;
  }
  void update_session_project(const std::string& id, const ProjectContextUpdate& u, int64_t now) override {
    std::lock_guard lk(m_);
    // Each field is bound as a pair, a flag and a value. With the flag 0 the column keeps what it
    // has; with 1 it takes the value, so an empty string that is present overwrites while an
    // absent field does not. updated_at moves in either case.
    Stmt s(*db_,
           "UPDATE ide_sessions SET project_name=CASE WHEN ?1 THEN ?2 ELSE project_name END,"
           " project_path=CASE WHEN ?3 THEN ?4 ELSE project_path END,"
           " skills_prompt=CASE WHEN ?5 THEN ?6 ELSE skills_prompt END,"
           " tools_json=CASE WHEN ?7 THEN ?8 ELSE tools_json END, updated_at=?9 WHERE id=?10");
    s.bind(1, int64_t{u.project_name.has_value()}).bind(2, u.project_name);
    s.bind(3, int64_t{u.project_path.has_value()}).bind(4, u.project_path);
    s.bind(5, int64_t{u.skills_prompt.has_value()}).bind(6, u.skills_prompt);
    // The fallback "[]" is not stored: it is bound just when the flag before it is 0, and then the
    // CASE keeps the column.
    s.bind(7, int64_t{u.tools_json.has_value()}).bind(8, u.tools_json.value_or("[]"));
    s.bind(9, now).bind(10, id).step();
  }
  void merge_session_files(const std::string& id, const std::map<std::string, std::string>& files, int64_t now,
                           size_t max_files) override {
    std::lock_guard lk(m_);
    Tx tx(*this);
    for (auto& [path, text] : files) {
      // A written file gets the session's highest seq plus one, whether new or replaced, so seq
      // orders files by last write. The map is walked in path order, so within one call the last
      // path counts as the newest.
      Stmt s(*db_,
             "INSERT INTO session_files(session_id,path,text,updated_at,seq) VALUES(?1,?2,?3,?4,"
             "(SELECT COALESCE(MAX(seq),0)+1 FROM session_files WHERE session_id=?1)) "
             "ON CONFLICT(session_id,path) DO UPDATE SET text=excluded.text, updated_at=excluded.updated_at,"
             " seq=excluded.seq");
      s.bind(1, id).bind(2, path).bind(3, text).bind(4, now).step();
    }
    // Keeps the max_files highest seq. With a at 1, b at 2 and a limit of 2, merging a and c gives
    // a 3 and c 4, and b goes. A call with more files than the limit loses its own first paths,
    // and a limit of 0 empties the session. In the same transaction as the inserts, so readers do
    // not see a session above its limit.
    Stmt evict(*db_,
               "DELETE FROM session_files WHERE session_id=?1 AND path NOT IN (SELECT path FROM session_files "
               "WHERE session_id=?1 ORDER BY seq DESC LIMIT ?2)");
    evict.bind(1, id).bind(2, static_cast<int64_t>(max_files)).step();
    Stmt upd(*db_, "UPDATE ide_sessions SET updated_at=? WHERE id=?");
    upd.bind(1, now).bind(2, id).step();
    tx.commit();
  }
  std::vector<std::pair<std::string, std::string>> session_files(const std::string& id) override {
    auto conn = readers_.take();
    return session_files_on(*conn, id);
  }
  // Latest written first, the reverse of the order in which merge_session_files drops them.
  static std::vector<std::pair<std::string, std::string>> session_files_on(Conn& conn, const std::string& id) {
    Stmt s(conn, "SELECT path,text FROM session_files WHERE session_id=? ORDER BY seq DESC");
    s.bind(1, id);
    std::vector<std::pair<std::string, std::string>> out;
    while (s.step()) out.emplace_back(s.text(0), s.text(1));
    return out;
  }

  // On one read connection, taken once and in one read transaction: taken once a read, a
  // connection went from turn to turn five times a turn, each a wake of a waiting thread, when
  // many turns start at once. The reads then also see one state of the database.
  TurnReads turn_reads(const std::string& token_hash, const std::string& session_id) override {
    auto conn = readers_.take();
    ReadTx tx(*conn);
    TurnReads r;
    r.who = token_user_on(*conn, token_hash);
    r.session = session_on(*conn, session_id);
    // Without a known token there is no account to read usage for, so files and windows stay at
    // their defaults. The session may be filled in already; who being empty is what tells the
    // caller.
    if (!r.who) return r;
    // Files are read just for the session's owner. The session record itself is returned even when
    // it belongs to another account, so its user_id still has to be checked.
    if (r.session && r.session->user_id == r.who->user.id) r.files = session_files_on(*conn, session_id);
    r.five_hour = sqlite::usage_on(*conn, r.who->user.id, "5h");
    r.week = sqlite::usage_on(*conn, r.who->user.id, "week");
    return r;
  }

  // Clearing, counting and inserting share one write transaction, so two nodes cannot both see the
  // last free slot and take it. With a limit of 2, now 100 and leases until 90, 100 and 150, the
  // first two are dropped, one is live and the slot is granted.
  bool take_stream_slot(int64_t user_id, const std::string& slot, const std::string& holder, int limit, int64_t now,
                        int64_t lease_until) override {
    std::lock_guard lk(m_);
    Tx tx(*this);
    Stmt gone(*db_, "DELETE FROM stream_slots WHERE user_id=? AND lease_until<=?");
    gone.bind(1, user_id).bind(2, now).step();
    int64_t live = 0;
    {
      Stmt n(*db_, "SELECT COUNT(*) FROM stream_slots WHERE user_id=?");
      n.bind(1, user_id).step();
      live = n.i64(0);
    }
    // Leaves without a commit, so the rollback also brings back the lapsed rows deleted above.
    // That is harmless to the count, as the next call deletes them again before it counts.
    if (live >= limit) return false;
    Stmt put(*db_, "INSERT INTO stream_slots(slot_id,user_id,holder,lease_until) VALUES(?,?,?,?)");
    put.bind(1, slot).bind(2, user_id).bind(3, holder).bind(4, lease_until).step();
    tx.commit();
    return true;
  }
  void release_stream_slot(const std::string& slot) override {
    std::lock_guard lk(m_);
    Stmt s(*db_, "DELETE FROM stream_slots WHERE slot_id=?");
    s.bind(1, slot).step();
  }
  // One commit for the whole list instead of one per slot; if a delete fails, none of the slots is
  // released.
  void release_stream_slots(const std::vector<std::string>& slots) override {
    std::lock_guard lk(m_);
    Tx tx(*this);
    for (const std::string& slot : slots) {
      Stmt s(*db_, "DELETE FROM stream_slots WHERE slot_id=?");
      s.bind(1, slot).step();
    }
    tx.commit();
  }
  // Extends the holder's slots in one statement. A lapsed slot is live again if no
  // take_stream_slot for its account has removed it yet; one already removed is not recreated.
  void renew_stream_slots(const std::string& holder, int64_t lease_until) override {
    std::lock_guard lk(m_);
    Stmt s(*db_, "UPDATE stream_slots SET lease_until=? WHERE holder=?");
    s.bind(1, lease_until).bind(2, holder).step();
  }
  void release_stream_slots_of(const std::string& holder) override {
    std::lock_guard lk(m_);
    Stmt s(*db_, "DELETE FROM stream_slots WHERE holder=?");
    s.bind(1, holder).step();
  }

  void count_event(const std::string& key, int64_t at, int64_t window, int keep) override {
    std::lock_guard lk(m_);
    Tx tx(*this);
    Stmt put(*db_, "INSERT INTO window_events(key_hash,at,keep_until) VALUES(?,?,?)");
    // keep_until is when the event leaves its window, stored with the row so that sweep_events
    // needs no window length: an event at 100 with a window of 60 can go from 160 on.
    put.bind(1, key).bind(2, at).bind(3, at + window).step();
    // Leaves the newest events of the key that are still inside the window, at most keep of them,
    // so a key's rows stay bounded however often it is counted. At 100 with a window of 60, an
    // event at 40 goes and one at 41 may stay.
    Stmt trim(*db_,
              "DELETE FROM window_events WHERE key_hash=?1 AND id NOT IN (SELECT id FROM window_events "
              "WHERE key_hash=?1 AND at>?2 ORDER BY id DESC LIMIT ?3)");
    // At least 1, so that with a positive window the event just inserted survives its own trim.
    trim.bind(1, key).bind(2, at - window).bind(3, int64_t{std::max(keep, 1)}).step();
    tx.commit();
  }
  // Gives how many of the newest events lie in the window, at most `most`, and the time of the
  // oldest among those. For events at 10, 20, 30 and 40, now 50, a window of 60 and most 3, the
  // result is 3 and 20. With no events it is 0 and 0.
  std::pair<int, int64_t> read_events(const std::string& key, int64_t now, int64_t window, int most) override {
    auto conn = readers_.take();
    Stmt s(*conn,
           "SELECT COUNT(*),COALESCE(MIN(at),0) FROM (SELECT at FROM window_events WHERE key_hash=? AND at>? "
           "ORDER BY id DESC LIMIT ?)");
    // A negative LIMIT means no limit to SQLite, so a negative `most` is raised to 0 and counts
    // nothing.
    s.bind(1, key).bind(2, now - window).bind(3, int64_t{std::max(most, 0)}).step();
    return {static_cast<int>(s.i64(0)), s.i64(1)};
  }
  void reset_events(const std::string& key) override {
    std::lock_guard lk(m_);
    Stmt s(*db_, "DELETE FROM window_events WHERE key_hash=?");
    s.bind(1, key).step();
  }
  void sweep_events(int64_t now) override {
    std::lock_guard lk(m_);
    Stmt s(*db_, "DELETE FROM window_events WHERE keep_until<=?");
    s.bind(1, now).step();
  }

  UsageWindow usage(int64_t user_id, const std::string& kind) override {
    auto conn = readers_.take();
    return sqlite::usage_on(*conn, user_id, kind);
  }
  bool add_usage(const std::string& turn_id, int64_t user_id, int64_t tokens, int64_t at, int64_t five_hour,
                 int64_t week_start) override {
    // Turns that end together are written in one transaction: one commit for the group.
    PendingUsage mine{turn_id, user_id, tokens, at, five_hour, week_start};
    // The group holds pointers to PendingUsage objects on the stacks of waiting callers, this
    // one's included, so run must not return before this turn has been dealt with.
    usage_groups_.run(mine, [&](std::vector<PendingUsage*>& group) {
      // The lock and the transaction are taken inside the inner function, so each call of it is a
      // complete write of the turns it is handed, committed or rolled back as a whole.
      write_group(group, [&](std::vector<PendingUsage*>& g) {
        std::lock_guard lk(m_);
        Tx tx(*this);
        sqlite::write_usage(*db_, g);
        tx.commit();
      });
    });
    // Set by write_usage: false when this turn_id was counted before, in which case its tokens
    // were not added again.
    return mine.added;
  }

 private:
  // Does the step itself, so callers bind and pass the statement on without stepping it. No row
  // gives nullopt.
  static std::optional<User> read_user(Stmt& s) {
    if (!s.step()) return std::nullopt;
    User u;
    u.id = s.i64(0);
    u.email = s.text(1);
    u.name = s.text(2);
    u.plan = s.text(3);
    u.password_hash = s.text(4);
    u.totp_secret_sealed = s.text(5);
    u.totp_enabled = s.i64(6) != 0;
    u.totp_last_step = s.i64(7);
    u.created_at = s.i64(8);
    return u;
  }

  // Create it after locking m_: being destroyed in reverse order, it then rolls back while the
  // lock is still held. IMMEDIATE takes the file's write lock at the start, so what a transaction
  // reads cannot be changed by another process before it writes.
  struct Tx {
    explicit Tx(SqliteStore& st) : s(st) { s.exec("BEGIN IMMEDIATE"); }
    ~Tx() {
      // Calls SQLite directly and ignores the result, because a destructor that runs during an
      // exception must not throw another.
      if (!done) sqlite3_exec(s.db_->db(), "ROLLBACK", nullptr, nullptr, nullptr);
    }
    void commit() {
      s.exec("COMMIT");
      // Set after COMMIT has succeeded; if that throws, the destructor still rolls back.
      done = true;
    }
    SqliteStore& s;
    bool done = false;
  };

  void exec(const char* sql) { db_->exec(sql); }

  // Under the writer's lock; the schema's own transaction keeps nodes on one file apart.
  void migrate() {
    std::lock_guard lk(m_);
    sqlite::migrate(*db_);
  }

  std::unique_ptr<Conn> db_;  // the writer; closed last, so it folds the log back into the file
  std::mutex m_;              // held for every use of the writer
  Readers readers_;
  std::unique_ptr<sqlite::Checkpointer> checkpoints_;  // closed before the writer
  Grouped<PendingUsage> usage_groups_;
};

}  // namespace

std::unique_ptr<Store> open_sqlite_store(const StoreOptions& o) {
  // SQLite counts every allocation of every connection under one process-wide lock unless told
  // not to, before its first use: with many turns reading at once, their read connections queued
  // on it. The counts are not read here.
  static const int untallied = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  (void)untallied;
  // Opening, the switch to WAL and the migration run in the constructor, so their exceptions, such
  // as NewerSchema for a file with a later schema, reach the caller from here.
  return std::make_unique<SqliteStore>(o);
}

}  // namespace vexal::backend
