// SQLite connections for the embedded store: a connection with its prepared statements kept,
// a statement in use, a set of read connections, and the checkpoints on a connection of their own.
#pragma once
#include <sqlite3.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "store.h"

namespace vexal::backend::sqlite {

// A lock held past the busy time-out is a database that did not answer in time; anything else
// is a fault.
[[noreturn]] inline void fail(sqlite3* db) {
  int code = sqlite3_errcode(db) & 0xff;
  std::string msg = std::string("database: ") + sqlite3_errmsg(db);
  if (code == SQLITE_BUSY || code == SQLITE_LOCKED) throw StoreUnavailable(msg);
  throw std::runtime_error(msg);
}

// One connection and the statements prepared on it, by their text's address (the texts are
// literals, so the address names the statement).
class Conn {
 public:
  Conn(const std::string& path, int flags) {
    if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
      std::string msg = db_ ? sqlite3_errmsg(db_) : "cannot open";
      sqlite3_close(db_);
      throw std::runtime_error("cannot open database " + path + ": " + msg);
    }
  }
  ~Conn() {
    for (auto& [sql, st] : cache_) sqlite3_finalize(st);
    sqlite3_close(db_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  sqlite3* db() const { return db_; }
  sqlite3_stmt* prepare(const char* sql) {
    auto it = cache_.find(sql);
    if (it != cache_.end()) return it->second;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK) fail(db_);
    cache_.emplace(sql, st);
    return st;
  }
  void exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(db_);
  }

 private:
  sqlite3* db_ = nullptr;
  std::unordered_map<const char*, sqlite3_stmt*> cache_;
};

// A cached statement in use: reset, and its values let go, when the call is done with it.
class Stmt {
 public:
  Stmt(Conn& c, const char* sql) : db_(c.db()), st_(c.prepare(sql)) {}
  ~Stmt() {
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
  }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  Stmt& bind(int i, int64_t v) {
    sqlite3_bind_int64(st_, i, v);
    return *this;
  }
  Stmt& bind(int i, const std::string& v) {
    sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& bind_blob(int i, const std::string& v) {
    sqlite3_bind_blob(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& bind(int i, const std::optional<std::string>& v) {
    if (v) return bind(i, *v);
    sqlite3_bind_null(st_, i);
    return *this;
  }
  bool step() {
    int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    fail(db_);
  }
  int64_t i64(int c) { return sqlite3_column_int64(st_, c); }
  bool is_null(int c) { return sqlite3_column_type(st_, c) == SQLITE_NULL; }
  std::string text(int c) {
    auto p = sqlite3_column_blob(st_, c);
    return p ? std::string(static_cast<const char*>(p), sqlite3_column_bytes(st_, c)) : std::string();
  }
  std::optional<std::string> opt_text(int c) {
    if (sqlite3_column_type(st_, c) == SQLITE_NULL) return std::nullopt;
    return text(c);
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* st_;
};

// A read transaction on a read connection: the reads in it see one state of the database, and
// begin it once. It ends when the guard goes, whatever happened in it, so the connection goes
// back to its pool with no snapshot held.
class ReadTx {
 public:
  explicit ReadTx(Conn& c) : c_(c), end_(c.prepare("COMMIT")) { Stmt(c, "BEGIN").step(); }
  ~ReadTx() {
    if (sqlite3_step(end_) != SQLITE_DONE) sqlite3_exec(c_.db(), "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_reset(end_);
  }
  ReadTx(const ReadTx&) = delete;
  ReadTx& operator=(const ReadTx&) = delete;

 private:
  Conn& c_;
  sqlite3_stmt* end_;
};

// Read-only connections, made when every one is in use, up to a number; a read past it waits.
class Readers {
 public:
  Readers(std::string path, size_t most, int busy_ms) : path_(std::move(path)), most_(most), busy_ms_(busy_ms) {}

  class Lease {
   public:
    Lease(Readers& r, std::unique_ptr<Conn> c) : r_(r), c_(std::move(c)) {}
    ~Lease() { r_.give_back(std::move(c_)); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Conn& operator*() { return *c_; }

   private:
    Readers& r_;
    std::unique_ptr<Conn> c_;
  };

  Lease take() {
    std::unique_lock lk(m_);
    cv_.wait(lk, [&] { return !idle_.empty() || made_ < most_; });
    if (!idle_.empty()) {
      auto c = std::move(idle_.back());
      idle_.pop_back();
      return Lease(*this, std::move(c));
    }
    ++made_;
    lk.unlock();
    try {
      auto c = std::make_unique<Conn>(path_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
      c->exec(("PRAGMA busy_timeout=" + std::to_string(busy_ms_)).c_str());
      return Lease(*this, std::move(c));
    } catch (...) {
      lk.lock();
      --made_;
      cv_.notify_one();
      throw;
    }
  }

 private:
  void give_back(std::unique_ptr<Conn> c) {
    {
      std::lock_guard lk(m_);
      idle_.push_back(std::move(c));
    }
    cv_.notify_one();
  }

  std::string path_;
  size_t most_;
  int busy_ms_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Conn>> idle_;
  size_t made_ = 0;
};

// Folds the write-ahead log back into the database file mostly on a thread of its own. SQLite's
// own automatic checkpoint runs in the commit that passes 1,000 pages of log, holding the one
// writer while it copies pages back and flushes the file to disk, every 1,000 pages. Here that
// commit only asks this thread for a checkpoint and goes on; it copies what it can beside the
// writes. A log so copied never starts over while writes go on, so at four times that size the
// commit itself runs the checkpoint (as SQLite's own would), which then has only the last pages
// left to copy, and the next write starts the log over.
class Checkpointer {
 public:
  static constexpr int kAskAt = 1000;      // pages of log: SQLite's own limit
  static constexpr int kCatchUpAt = 4000;  // pages of log: the writer catches up

  Checkpointer(const std::string& path, sqlite3* writer)
      : conn_(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX), writer_(writer), thread_([this] { loop(); }) {
    sqlite3_wal_hook(writer_, &Checkpointer::committed, this);
  }
  ~Checkpointer() {
    sqlite3_wal_hook(writer_, nullptr, nullptr);
    {
      std::lock_guard lk(m_);
      stopping_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

 private:
  // Called on the writer's thread after each of its commits, with the log's length in pages.
  static int committed(void* self, sqlite3* db, const char* name, int pages) {
    auto* c = static_cast<Checkpointer*>(self);
    if (pages >= kCatchUpAt) {
      sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    } else if (pages >= kAskAt) {
      {
        std::lock_guard lk(c->m_);
        c->asked_ = true;
      }
      c->cv_.notify_one();
    }
    return SQLITE_OK;
  }
  void loop() {
    std::unique_lock lk(m_);
    while (true) {
      cv_.wait(lk, [&] { return asked_ || stopping_; });
      if (stopping_) return;
      asked_ = false;
      lk.unlock();
      // Passive: it waits for nobody and copies what no reader still needs.
      sqlite3_wal_checkpoint_v2(conn_.db(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      lk.lock();
    }
  }

  Conn conn_;
  sqlite3* writer_;
  std::mutex m_;
  std::condition_variable cv_;
  bool asked_ = false, stopping_ = false;
  std::thread thread_;  // last: it starts once the rest is made
};

}  // namespace vexal::backend::sqlite
