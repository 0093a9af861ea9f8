// PostgreSQL on libpq: a connection that prepares each statement once, the database's failures
// told apart (gone or too slow: StoreUnavailable; anything else: a fault), and a pool of
// connections that replaces those a restart of the database closed.
#pragma once
#include <libpq-fe.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "store.h"

namespace vexal::backend::pg {

// The connection is gone (the database stopped or restarted). `at_begin`: it was found at the
// start of a transaction, so nothing of the operation reached the database.
class Lost : public StoreUnavailable {
 public:
  Lost(const std::string& msg, bool at_begin) : StoreUnavailable(msg), at_begin(at_begin) {}
  bool at_begin;
};

// One parameter, sent in text form (numbers as their digits), as bytes (bytea), or NULL. It
// points at the caller's string, which outlives the call it is built for.
class Param {
 public:
  Param(const std::string& v) : data_(v.data()), size_(static_cast<int>(v.size())) {}  // NOLINT: implicit by design
  Param(const char* v) : data_(v), size_(static_cast<int>(std::char_traits<char>::length(v))) {}  // NOLINT
  Param(int64_t v) : own_(std::to_string(v)), owned_(true) {}                                     // NOLINT
  Param(int v) : Param(static_cast<int64_t>(v)) {}                                                // NOLINT
  Param(bool v) : data_(v ? "true" : "false"), size_(v ? 4 : 5) {}                                // NOLINT
  Param(const std::optional<std::string>& v) : null_(!v) {                                        // NOLINT
    if (v) data_ = v->data(), size_ = static_cast<int>(v->size());
  }
  static Param bytes(const std::string& v) {
    Param p(v);
    p.binary_ = true;
    return p;
  }
  static Param null() { return Param(std::optional<std::string>()); }

  const char* data() const { return null_ ? nullptr : owned_ ? own_.c_str() : data_; }
  int size() const { return owned_ ? static_cast<int>(own_.size()) : size_; }
  int format() const { return binary_ ? 1 : 0; }

 private:
  const char* data_ = nullptr;
  int size_ = 0;
  std::string own_;
  bool owned_ = false, null_ = false, binary_ = false;
};

// Array parameters, in PostgreSQL's text form ("{1,2}", "{\"a\",\"b\"}"): a group of rows sent as
// one statement's parameters (unnest) rather than one statement each.
std::string int_array(const std::vector<int64_t>& values);
std::string text_array(const std::vector<std::string>& values);

class Result {
 public:
  explicit Result(PGresult* r) : r_(r) {}
  ~Result() { PQclear(r_); }
  Result(Result&& o) noexcept : r_(o.r_) { o.r_ = nullptr; }
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;
  Result& operator=(Result&&) = delete;

  int rows() const { return PQntuples(r_); }
  bool null(int row, int col) const { return PQgetisnull(r_, row, col) != 0; }
  std::string text(int row, int col) const;
  std::optional<std::string> opt_text(int row, int col) const;
  int64_t i64(int row, int col) const;
  bool boolean(int row, int col) const;
  std::string bytes(int row, int col) const;  // a bytea column, decoded
  int64_t affected() const;                   // rows an INSERT, UPDATE or DELETE touched

 private:
  PGresult* r_;
};

class Connection {
 public:
  // Connects and sets the statement time-out; StoreUnavailable when the database cannot be reached.
  Connection(const std::string& url, int statement_timeout_ms);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs one statement (prepared on first use on this connection; `sql` is a literal, so its
  // address names it).
  Result exec(const char* sql, std::initializer_list<Param> params = {});
  Result exec(const char* sql, const std::vector<Param>& params);
  // Sends the statements at once and reads their results in order: one round trip for all. Outside
  // a transaction they run as one (all or none); in READ COMMITTED each statement still reads what
  // was committed before it started.
  struct Query {
    const char* sql;
    std::vector<Param> params;
  };
  std::vector<Result> batch(const std::vector<Query>& queries);
  // Several such batches in one round trip, each its own transaction, run in order: one that fails
  // leaves the others as they are. Each one's results, or what it failed with; a connection lost
  // throws.
  struct Outcome {
    std::vector<Result> results;
    std::exception_ptr error;
  };
  std::vector<Outcome> batches(const std::vector<std::vector<Query>>& transactions);
  // Runs fixed statements without parameters (several may stand in one text): the schema, and
  // the transaction's own commands.
  void script(const char* sql);
  void begin();
  void commit();
  void rollback() noexcept;
  // Reads what the server sent while the connection sat idle: false once it closed it.
  bool usable();
  bool idle() const;  // connected and outside a transaction

 private:
  Result run(const char* sql, const Param* params, size_t n);
  const std::string& prepared(const char* sql, size_t n);
  [[noreturn]] void fail(PGresult* r, const std::string& what);
  std::exception_ptr error_of(PGresult* r, const std::string& what);  // takes r

  PGconn* c_ = nullptr;
  std::unordered_map<const char*, std::string> prepared_;
};

class Pool {
 public:
  Pool(std::string url, size_t most, int statement_timeout_ms);
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Runs `f(Connection&)` alone: reads, and writes that may run twice (they change nothing the
  // second time). A connection the database closed (a restart) is replaced and `f` runs once
  // more on a new one.
  template <class F>
  auto read(F&& f) {
    return again_once(f);
  }
  template <class F>
  auto idempotent(F&& f) {
    return again_once(f);
  }

  // Runs one statement on its own (its own transaction): a connection found closed fails it
  // with StoreUnavailable, as nobody can tell whether the database ran it.
  template <class F>
  auto write_one(F&& f) {
    Lease l = take();
    try {
      return f(*l);
    } catch (const Lost&) {
      l.discard();
      throw;
    }
  }

  // Runs `f(Connection&)` in one transaction, committed when it returns. It runs again on a new
  // connection only when the old one was found closed at BEGIN: nothing of it was written. A
  // failure later (COMMIT's answer lost with the connection) may or may not have committed.
  template <class F>
  auto write(F&& f) {
    for (int attempt = 0;; ++attempt) {
      Lease l = take();
      try {
        l->begin();
      } catch (const Lost&) {
        l.discard();
        if (attempt > 0) throw;
        continue;
      }
      try {
        if constexpr (std::is_void_v<decltype(f(*l))>) {
          f(*l);
          l->commit();
          return;
        } else {
          auto out = f(*l);
          l->commit();
          return out;
        }
      } catch (const Lost&) {
        l.discard();
        throw;
      } catch (...) {
        l->rollback();
        throw;
      }
    }
  }

 private:
  template <class F>
  auto again_once(F& f) {
    for (int attempt = 0;; ++attempt) {
      Lease l = take();
      try {
        return f(*l);
      } catch (const Lost&) {
        l.discard();
        if (attempt > 0) throw;
      }
    }
  }

  class Lease {
   public:
    Lease(Pool& p, std::unique_ptr<Connection> c) : p_(p), c_(std::move(c)) {}
    ~Lease() { p_.give_back(std::move(c_)); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Connection& operator*() { return *c_; }
    Connection* operator->() { return c_.get(); }
    void discard() { c_.reset(); }

   private:
    Pool& p_;
    std::unique_ptr<Connection> c_;
  };

  Lease take();
  void give_back(std::unique_ptr<Connection> c);

  std::string url_;
  size_t most_;
  int timeout_ms_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Connection>> idle_;
  size_t made_ = 0;
  // After a failed connect, new connections are not tried again for a moment, so a database
  // that is down costs each request a quick 503 rather than a connect attempt.
  std::chrono::steady_clock::time_point retry_after_{};
  std::string down_because_;
};

}  // namespace vexal::backend::pg
