// Durable state of the backend behind one interface: SQLite is the embedded default (one node),
// PostgreSQL the store that several nodes share. Each operation is one short transaction.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vexal::backend {

struct User {
  int64_t id = 0;
  std::string email, name, plan, password_hash;
  std::string totp_secret_sealed;  // empty when two-factor is off
  bool totp_enabled = false;
  int64_t totp_last_step = 0;
  int64_t created_at = 0;
};

struct TokenRecord {
  int64_t user_id = 0;
  int64_t created_at = 0, last_used_at = 0, expires_at = 0;
};

// A token's record and the account it signs in.
struct TokenUser {
  TokenRecord token;
  User user;
};

struct PendingSignIn {
  int64_t user_id = 0;
  int64_t expires_at = 0;
  int attempts = 0;
};

struct DesktopCode {
  int64_t user_id = 0;
  std::string challenge;
  int64_t expires_at = 0;
};

struct IdeSessionRecord {
  std::string id;
  int64_t user_id = 0;
  std::optional<std::string> project_name, project_path, skills_prompt;
  std::string tools_json = "[]";
  int64_t created_at = 0, updated_at = 0;
};

// A partial update of the project form: only the keys that are present change.
struct ProjectContextUpdate {
  std::optional<std::string> project_name, project_path, skills_prompt, tools_json;
};

struct UsageWindow {
  int64_t window_start = 0;
  int64_t used = 0;
  bool open = false;  // false: no row yet
};

// The schema's version: both stores hold the same tables at each version.
inline constexpr int64_t kSchemaVersion = 4;

// The database cannot be reached or did not answer in time (stopped, restarting, every
// connection busy, a statement past its time limit). The operation changed nothing; the
// request fails with 503 and a later one may succeed.
class StoreUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A database whose schema is newer than this program knows: the node must not start.
class NewerSchema : public std::runtime_error {
 public:
  NewerSchema(int64_t found, int64_t known);
};

// What a chat turn reads before it starts.
struct TurnReads {
  std::optional<TokenUser> who;                            // the bearer token's record and account
  std::optional<IdeSessionRecord> session;                 // the session asked for, whoever owns it
  std::vector<std::pair<std::string, std::string>> files;  // its files, when it is the token's account's
  UsageWindow five_hour, week;                             // the token's account's usage
};

class Store {
 public:
  virtual ~Store() = default;

  // "sqlite" or "postgresql".
  virtual const char* kind() const = 0;
  // Whether the database answers now (a round trip, or a quick failure while it is down).
  virtual bool reachable() = 0;
  // The check value of the data key the database's secrets are sealed with: `check` is kept
  // when the database has none yet; the value kept is returned.
  virtual std::string keep_data_key_check(const std::string& check) = 0;

  // Accounts.
  virtual std::optional<User> create_user(const User& u) = 0;  // none when the e-mail is taken
  virtual std::optional<User> user_by_email(const std::string& email) = 0;
  virtual std::optional<User> user_by_id(int64_t id) = 0;
  virtual int64_t count_users() = 0;
  virtual std::vector<std::string> user_emails(size_t limit) = 0;
  virtual void set_password_hash(int64_t user_id, const std::string& hash) = 0;
  virtual bool set_plan(int64_t user_id, const std::string& plan) = 0;
  virtual void set_totp(int64_t user_id, const std::string& sealed_secret, bool enabled) = 0;
  // Records the step of an accepted code; false when that step (or a later one) was already used.
  virtual bool advance_totp_step(int64_t user_id, int64_t step) = 0;
  virtual void replace_backup_codes(int64_t user_id, const std::vector<std::string>& code_macs) = 0;
  virtual bool use_backup_code(int64_t user_id, const std::string& code_mac, int64_t now) = 0;

  // Bearer tokens, stored by hash.
  virtual void put_token(const std::string& hash, const TokenRecord& t) = 0;
  virtual std::optional<TokenRecord> token(const std::string& hash) = 0;
  virtual std::optional<TokenUser> token_user(const std::string& hash) = 0;
  virtual void touch_token(const std::string& hash, int64_t now) = 0;
  virtual void delete_token(const std::string& hash) = 0;
  // Ends every sign-in of the account that did not just prove its new password or second factor:
  // its bearer tokens except the one stored under `keep_token_hash` (none kept when it is empty),
  // its pending two-factor sign-ins and its desktop codes not yet exchanged; one transaction.
  // Called after the password changes and after two-factor sign-in is turned on or off. Returns
  // how many tokens were deleted.
  virtual int64_t revoke_other_sign_ins(int64_t user_id, const std::string& keep_token_hash) = 0;

  // Pending two-factor sign-ins, stored by hash.
  virtual void put_pending(const std::string& hash, const PendingSignIn& p) = 0;
  virtual std::optional<PendingSignIn> pending(const std::string& hash) = 0;
  virtual int bump_pending_attempts(const std::string& hash) = 0;  // the new count
  virtual void delete_pending(const std::string& hash) = 0;

  // Desktop codes of the browser sign-in; taking one deletes it, whatever comes next.
  virtual void put_desktop_code(const std::string& hash, const DesktopCode& c) = 0;
  virtual std::optional<DesktopCode> take_desktop_code(const std::string& hash) = 0;

  // IDE sessions and their context.
  virtual void create_session(const IdeSessionRecord& s) = 0;
  virtual std::optional<IdeSessionRecord> session(const std::string& id) = 0;
  virtual void update_session_project(const std::string& id, const ProjectContextUpdate& u, int64_t now) = 0;
  // Merges files by path, keeping at most `max_files` (the least recently updated go first).
  virtual void merge_session_files(const std::string& id, const std::map<std::string, std::string>& files, int64_t now,
                                   size_t max_files) = 0;
  virtual std::vector<std::pair<std::string, std::string>> session_files(const std::string& id) = 0;

  // Everything a chat turn reads before it starts (PostgreSQL: in one round trip). The default
  // reads them one after the other.
  virtual TurnReads turn_reads(const std::string& token_hash, const std::string& session_id);
  // The same reads with a stream slot for the account the node knows the token to belong to
  // (PostgreSQL: in the same round trip). The default reads, then takes the slot when the token
  // is that account's.
  struct SlotAsk {
    int64_t user_id = 0;
    std::string slot, holder;
    int limit = 0;
    int64_t now = 0, lease_until = 0;
    bool taken = false;
  };
  virtual TurnReads turn_reads_taking(const std::string& token_hash, const std::string& session_id, SlotAsk& ask);

  // Chat streams open per account, across the nodes. `slot` is taken for `holder` (one run of a
  // node) when fewer than `limit` of the account's slots are live (their lease runs past `now`);
  // false otherwise. A holder renews its slots' leases while it runs, so the slots of a node that
  // died free themselves when their leases run out. A slot is let go of through the store that
  // gave it.
  virtual bool take_stream_slot(int64_t user_id, const std::string& slot, const std::string& holder, int limit,
                                int64_t now, int64_t lease_until) = 0;
  virtual void release_stream_slot(const std::string& slot) = 0;
  virtual void release_stream_slots(const std::vector<std::string>& slots) {
    for (const std::string& s : slots) release_stream_slot(s);
  }
  // False when the store knows it has nothing left to let go of for `slot` (it went with the
  // stream's usage, or was never this store's): its release can then be skipped.
  virtual bool holds_stream_slot(const std::string& slot) {
    (void)slot;
    return true;
  }
  virtual void renew_stream_slots(const std::string& holder, int64_t lease_until) = 0;
  virtual void release_stream_slots_of(const std::string& holder) = 0;

  // Events counted per key (a hash) within a sliding window: the sign-in limits' failures and the
  // addresses accounts signed in from. Counting one keeps at most the newest `keep` of the key and
  // none older than `at - window`; the event itself is kept until `at + window`.
  virtual void count_event(const std::string& key_hash, int64_t at, int64_t window, int keep) = 0;
  // The newest events of the key later than `now - window`, at most `most`: how many, and the
  // time of the oldest of them (0 when none).
  virtual std::pair<int, int64_t> read_events(const std::string& key_hash, int64_t now, int64_t window, int most) = 0;
  virtual void reset_events(const std::string& key_hash) = 0;
  // Removes the events of every key that are past their window at `now`.
  virtual void sweep_events(int64_t now) = 0;

  // Usage windows; kind is "5h" or "week".
  virtual UsageWindow usage(int64_t user_id, const std::string& kind) = 0;
  // Adds the tokens of the turn `turn_id` to the window that holds `at`, opening a new one when
  // none holds it. A turn is counted once: false when `turn_id` was counted already (a retry
  // of a write whose answer was lost).
  virtual bool add_usage(const std::string& turn_id, int64_t user_id, int64_t tokens, int64_t at,
                         int64_t five_hour_seconds, int64_t week_start) = 0;
  // The same for a stream that lets go of `slot` right after (all it has left is its last event):
  // a store that counts slots in the database may let go of it with the usage, in one round trip,
  // and its release later then finds nothing to do.
  virtual bool add_stream_usage(const std::string& turn_id, int64_t user_id, int64_t tokens, int64_t at,
                                int64_t five_hour_seconds, int64_t week_start, const std::string& slot) {
    (void)slot;
    return add_usage(turn_id, user_id, tokens, at, five_hour_seconds, week_start);
  }
};

struct StoreOptions {
  std::string location;             // an SQLite file, or a postgres:// or postgresql:// URL
  int pool_size = 16;               // connections (SQLite: read connections beside the one writer)
  int statement_timeout_ms = 5000;  // longest a statement may run or wait for a lock or connection
};

bool is_postgres_url(const std::string& location);
// The location as it may be shown: a URL without its password.
std::string describe_location(const std::string& location);

std::unique_ptr<Store> open_store(const StoreOptions& o);
std::unique_ptr<Store> open_sqlite_store(const StoreOptions& o);
std::unique_ptr<Store> open_postgres_store(const StoreOptions& o);

}  // namespace vexal::backend
