#include "pg_conn.h"

#include <cstring>
#include <stdexcept>

namespace vexal::backend::pg {
namespace {

std::string trimmed(const char* msg) {
  std::string s = msg ? msg : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  for (char& c : s)
    if (c == '\n') c = ' ';
  return s;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// SQLSTATEs of a database that is going away, starting or restarting.
bool connection_state(const std::string& code) {
  return code.rfind("08", 0) == 0 || code == "57P01" || code == "57P02" || code == "57P03";
}

// SQLSTATEs of a database that is there but could not do it now: a statement past its time
// limit, a conflict between transactions, too many connections or too little of something.
bool busy_state(const std::string& code) {
  return code == "57014" || code == "40001" || code == "40P01" || code == "55P03" || code.rfind("53", 0) == 0;
}

}  // namespace

std::string int_array(const std::vector<int64_t>& values) {
  std::string out = "{";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(values[i]);
  }
  return out + "}";
}

std::string text_array(const std::vector<std::string>& values) {
  std::string out = "{";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += ',';
    out += '"';
    for (char c : values[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "}";
}

std::string Result::text(int row, int col) const {
  return std::string(PQgetvalue(r_, row, col), static_cast<size_t>(PQgetlength(r_, row, col)));
}

std::optional<std::string> Result::opt_text(int row, int col) const {
  if (null(row, col)) return std::nullopt;
  return text(row, col);
}

int64_t Result::i64(int row, int col) const { return null(row, col) ? 0 : std::stoll(PQgetvalue(r_, row, col)); }

bool Result::boolean(int row, int col) const { return !null(row, col) && PQgetvalue(r_, row, col)[0] == 't'; }

std::string Result::bytes(int row, int col) const {
  if (null(row, col)) return "";
  // Text results give bytea in its hex form, "\x" and two digits per byte.
  std::string_view v(PQgetvalue(r_, row, col), static_cast<size_t>(PQgetlength(r_, row, col)));
  if (v.size() < 2 || v[0] != '\\' || v[1] != 'x') throw std::runtime_error("database: a bytea value not in hex form");
  std::string out;
  out.reserve((v.size() - 2) / 2);
  for (size_t i = 2; i + 1 < v.size(); i += 2) {
    int hi = hex_value(v[i]), lo = hex_value(v[i + 1]);
    if (hi < 0 || lo < 0) throw std::runtime_error("database: a bytea value not in hex form");
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

int64_t Result::affected() const {
  const char* n = PQcmdTuples(r_);
  return n && *n ? std::stoll(n) : 0;
}

Connection::Connection(const std::string& url, int statement_timeout_ms) {
  // Earlier keywords are defaults; the URL, expanded in place of dbname, overrides them.
  const char* keys[] = {"connect_timeout", "application_name", "client_encoding", "dbname", nullptr};
  const char* values[] = {"5", "vexal-backend", "UTF8", url.c_str(), nullptr};
  c_ = PQconnectdbParams(keys, values, 1);
  if (!c_ || PQstatus(c_) != CONNECTION_OK) {
    std::string msg = c_ ? trimmed(PQerrorMessage(c_)) : "out of memory";
    PQfinish(c_);
    c_ = nullptr;
    throw StoreUnavailable("cannot connect to the database: " + msg);
  }
  // Notices ("relation already exists, skipping") are not for the terminal.
  PQsetNoticeProcessor(
      c_, [](void*, const char*) {}, nullptr);
  std::string ms = std::to_string(statement_timeout_ms);
  exec("SELECT set_config('statement_timeout', $1, false)", {ms});
}

Connection::~Connection() { PQfinish(c_); }

std::exception_ptr Connection::error_of(PGresult* r, const std::string& what) {
  std::string code = r && PQresultErrorField(r, PG_DIAG_SQLSTATE) ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : "";
  std::string msg = trimmed(r && *PQresultErrorMessage(r) ? PQresultErrorMessage(r) : PQerrorMessage(c_));
  PQclear(r);
  msg = "database: " + what + ": " + msg;
  if (PQstatus(c_) != CONNECTION_OK || connection_state(code)) return std::make_exception_ptr(Lost(msg, false));
  if (busy_state(code)) return std::make_exception_ptr(StoreUnavailable(msg));
  return std::make_exception_ptr(std::runtime_error(msg));
}

void Connection::fail(PGresult* r, const std::string& what) { std::rethrow_exception(error_of(r, what)); }

const std::string& Connection::prepared(const char* sql, size_t n) {
  auto it = prepared_.find(sql);
  if (it == prepared_.end()) {
    std::string name = "s" + std::to_string(prepared_.size());
    PGresult* p = PQprepare(c_, name.c_str(), sql, static_cast<int>(n), nullptr);
    if (!p || PQresultStatus(p) != PGRES_COMMAND_OK) fail(p, "prepare");
    PQclear(p);
    it = prepared_.emplace(sql, std::move(name)).first;
  }
  return it->second;
}

Result Connection::run(const char* sql, const Param* params, size_t n) {
  const std::string& name = prepared(sql, n);
  std::vector<const char*> values(n);
  std::vector<int> lengths(n), formats(n);
  for (size_t i = 0; i < n; ++i) {
    values[i] = params[i].data();
    lengths[i] = params[i].size();
    formats[i] = params[i].format();
  }
  PGresult* r = PQexecPrepared(c_, name.c_str(), static_cast<int>(n), values.data(), lengths.data(), formats.data(), 0);
  ExecStatusType st = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) fail(r, "statement");
  return Result(r);
}

Result Connection::exec(const char* sql, std::initializer_list<Param> params) {
  return run(sql, params.begin(), params.size());
}

Result Connection::exec(const char* sql, const std::vector<Param>& params) {
  return run(sql, params.data(), params.size());
}

std::vector<Result> Connection::batch(const std::vector<Query>& queries) {
  auto out = batches({queries});
  if (out[0].error) std::rethrow_exception(out[0].error);
  return std::move(out[0].results);
}

std::vector<Connection::Outcome> Connection::batches(const std::vector<std::vector<Query>>& transactions) {
  std::vector<std::vector<const std::string*>> names(transactions.size());
  for (size_t t = 0; t < transactions.size(); ++t)
    for (auto& q : transactions[t]) names[t].push_back(&prepared(q.sql, q.params.size()));
  if (!PQenterPipelineMode(c_)) fail(nullptr, "pipeline");
  bool sent = true;
  for (size_t t = 0; t < transactions.size() && sent; ++t) {
    for (size_t i = 0; i < transactions[t].size() && sent; ++i) {
      const auto& ps = transactions[t][i].params;
      std::vector<const char*> values(ps.size());
      std::vector<int> lengths(ps.size()), formats(ps.size());
      for (size_t k = 0; k < ps.size(); ++k) {
        values[k] = ps[k].data();
        lengths[k] = ps[k].size();
        formats[k] = ps[k].format();
      }
      sent = PQsendQueryPrepared(c_, names[t][i]->c_str(), static_cast<int>(ps.size()), values.data(), lengths.data(),
                                 formats.data(), 0) == 1;
    }
    // Each sync point ends a transaction: a failure skips the rest of its own, not the next one's.
    sent = sent && PQpipelineSync(c_) == 1;
  }
  if (!sent) fail(nullptr, "pipeline");
  // Each query's result, then its end (a null), then the transaction's sync point; a failure is
  // kept until every result is read, so the connection comes back in step.
  std::vector<Outcome> out(transactions.size());
  bool in_step = true;
  for (size_t t = 0; t < transactions.size() && in_step; ++t) {
    PGresult* failed = nullptr;
    for (size_t i = 0; i < transactions[t].size(); ++i) {
      PGresult* r = PQgetResult(c_);
      if (!r) {
        PQclear(failed);
        fail(nullptr, "pipeline");
      }
      ExecStatusType st = PQresultStatus(r);
      if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) {
        out[t].results.emplace_back(r);
      } else if (!failed && st != PGRES_PIPELINE_ABORTED) {
        failed = r;
      } else {
        PQclear(r);
      }
      while (PGresult* extra = PQgetResult(c_)) PQclear(extra);
    }
    PGresult* sync = PQgetResult(c_);
    in_step = sync && PQresultStatus(sync) == PGRES_PIPELINE_SYNC;
    PQclear(sync);
    if (failed || out[t].results.size() != transactions[t].size()) out[t].error = error_of(failed, "pipeline");
    if (out[t].error && PQstatus(c_) != CONNECTION_OK) std::rethrow_exception(out[t].error);
  }
  if (!in_step) fail(nullptr, "pipeline");
  PQexitPipelineMode(c_);
  return out;
}

void Connection::script(const char* sql) {
  PGresult* r = PQexec(c_, sql);
  if (!r || PQresultStatus(r) != PGRES_COMMAND_OK) fail(r, "statement");
  PQclear(r);
}

void Connection::begin() {
  try {
    script("BEGIN");
  } catch (const Lost& e) {
    throw Lost(e.what(), true);
  }
}

void Connection::commit() { script("COMMIT"); }

void Connection::rollback() noexcept {
  if (PQstatus(c_) != CONNECTION_OK) return;
  PQclear(PQexec(c_, "ROLLBACK"));
}

bool Connection::usable() {
  if (PQstatus(c_) != CONNECTION_OK) return false;
  if (!PQconsumeInput(c_)) return false;
  return PQstatus(c_) == CONNECTION_OK && PQtransactionStatus(c_) == PQTRANS_IDLE;
}

bool Connection::idle() const {
  return PQstatus(c_) == CONNECTION_OK && PQtransactionStatus(c_) == PQTRANS_IDLE &&
         PQpipelineStatus(c_) == PQ_PIPELINE_OFF;
}

Pool::Pool(std::string url, size_t most, int statement_timeout_ms)
    : url_(std::move(url)), most_(std::max<size_t>(1, most)), timeout_ms_(statement_timeout_ms) {}

Pool::Lease Pool::take() {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms_);
  std::unique_lock lk(m_);
  while (true) {
    while (!idle_.empty()) {
      auto c = std::move(idle_.back());
      idle_.pop_back();
      if (c->usable()) return Lease(*this, std::move(c));
      --made_;  // closed while it sat idle: let it go
    }
    if (made_ < most_) {
      if (Clock::now() < retry_after_) throw StoreUnavailable(down_because_);
      ++made_;
      lk.unlock();
      try {
        return Lease(*this, std::make_unique<Connection>(url_, timeout_ms_));
      } catch (const StoreUnavailable& e) {
        lk.lock();
        --made_;
        retry_after_ = Clock::now() + std::chrono::milliseconds(250);
        down_because_ = e.what();
        cv_.notify_one();
        throw;
      }
    }
    if (!cv_.wait_until(lk, deadline, [&] { return !idle_.empty() || made_ < most_; }))
      throw StoreUnavailable("database: all " + std::to_string(most_) + " connections stayed busy for " +
                             std::to_string(timeout_ms_) + " ms");
  }
}

void Pool::give_back(std::unique_ptr<Connection> c) {
  {
    std::lock_guard lk(m_);
    if (c && c->idle())
      idle_.push_back(std::move(c));
    else
      --made_;
  }
  cv_.notify_one();
}

}  // namespace vexal::backend::pg
