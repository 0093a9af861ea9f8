/*
 * Carries messages from HTTP answers to the session and keeps track of the exchanges, threads and
 * awaited ids behind them. An AnswerReader hooked to a request parses event-stream messages and
 * passes them to Channel::deliver, which settles their ids and calls the session. One mutex guards
 * the channel's counters and tables, and one condition variable wakes the waiters in pause and
 * stop_all. Failed exchanges travel as JSON-RPC errors, written by exchange_failure and read back
 * by exchange_error_of.
 */
#include "http_channel.h"

#include <thread>

#include "rpc_id.h"

namespace vexal::bridge {

Json exchange_failure(const Json& id, ExchangeFailure why, int http_status, const std::string& text,
                      bool session_expired) {
  // Indexed by the enum's numeric value, so the order must follow ExchangeFailure, and the words
  // must match those in exchange_error_of.
  static const char* const kWords[] = {"not-sent", "unreachable", "http-status", "no-answer"};
  Json data = {{"exchange", kWords[static_cast<int>(why)]}, {"httpStatus", http_status}};
  if (session_expired) data["sessionExpired"] = true;
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", -32000}, {"message", text}, {"data", data}}}};
}

// Empty for an error without a known `exchange` word, which tells a server's own error from a
// failed exchange.
std::optional<ExchangeError> exchange_error_of(const Json& error) {
  if (!error.is_object() || !error.contains("data") || !error["data"].is_object()) return std::nullopt;
  const Json& data = error["data"];
  const std::string word = string_member(data, "exchange");
  static const std::pair<const char*, ExchangeFailure> kKinds[] = {{"not-sent", ExchangeFailure::not_sent},
                                                                   {"unreachable", ExchangeFailure::unreachable},
                                                                   {"http-status", ExchangeFailure::http_status},
                                                                   {"no-answer", ExchangeFailure::no_answer}};
  for (const auto& [w, why] : kKinds) {
    if (word != w) continue;
    auto status = integer_member(data, "httpStatus");
    // A status outside 1 to 999 becomes 0.
    return ExchangeError{why, status && *status > 0 && *status < 1000 ? static_cast<int>(*status) : 0,
                         bool_member(data, "sessionExpired", false), string_member(error, "message")};
  }
  return std::nullopt;
}

namespace http_link {

std::unique_ptr<httplib::Client> make_client(const Url& url, time_t read_timeout_sec) {
  auto cli = std::make_unique<httplib::Client>(url.origin());
  cli->set_connection_timeout(kConnectTimeoutSec, 0);
  cli->set_read_timeout(read_timeout_sec, 0);
  cli->set_write_timeout(kConnectTimeoutSec, 0);
  cli->set_keep_alive(false);
  cli->set_tcp_nodelay(true);
  return cli;
}

bool is_request(const Json& m) { return m.contains("method") && m.contains("id"); }

// The cut to 300 bytes comes before the trim, so a body that opens with 300 blanks gives nothing.
std::string short_body(const std::string& body) {
  std::string s(trim_white_space(std::string_view(body).substr(0, 300)));
  return s.empty() ? "" : ": " + s;
}

std::string cannot_reach(const std::string& where, httplib::Error e) {
  return "cannot reach " + where + ": " + httplib::to_string(e);
}

// Other errors, a read failure among them, give false: the server may already have acted on the
// request.
bool never_connected(httplib::Error e) {
  return e == httplib::Error::Connection || e == httplib::Error::ConnectionTimeout;
}

// --- Channel ------------------------------------------------------------------------------

void Channel::set_callbacks(Transport::MessageFn on_message, Transport::ClosedFn on_closed) {
  std::lock_guard lock(mutex_);
  on_message_ = std::move(on_message);
  on_closed_ = std::move(on_closed);
}

void Channel::deliver(Json m) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || !on_message_) return;
    // An answer has an id and no method. Its id is settled before the session sees it, so
    // awaiting() is already false during the callback.
    auto answered = [&](const Json& one) {
      if (one.is_object() && !one.contains("method") && one.contains("id")) awaited_.erase(one["id"].dump());
    };
    if (m.is_array()) {
      for (const auto& one : m) answered(one);
    } else {
      answered(m);
    }
    // Counted under the same lock that checked stopping_, so stop_all either prevents this
    // delivery or waits for it.
    ++delivering_;
  }
  if (m.is_array()) {
    for (auto& one : m)
      if (one.is_object()) on_message_(std::move(one));
  } else if (m.is_object()) {
    on_message_(std::move(m));
  }
  std::lock_guard lock(mutex_);
  --delivering_;
  cv_.notify_all();
}

void Channel::closed(const std::string& reason) {
  {
    std::lock_guard lock(mutex_);
    // Without a callback closed_ stays false, so a later report can still get through.
    if (stopping_ || closed_ || !on_closed_) return;
    closed_ = true;
    ++delivering_;
  }
  on_closed_(reason);
  std::lock_guard lock(mutex_);
  --delivering_;
  cv_.notify_all();
}

bool Channel::spawn(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    // Counted before the thread starts; otherwise stop_all could see zero and return while the
    // work was about to begin.
    ++threads_;
  }
  // The thread holds the channel, so it may outlive the transport.
  std::thread([self = shared_from_this(), work = std::move(work)] {
    work();
    std::lock_guard lock(self->mutex_);
    --self->threads_;
    self->cv_.notify_all();
  }).detach();
  return true;
}

// Call this before the request goes out: an answer delivered earlier would find nothing to erase,
// and the id would then stay awaited. Ids are kept as JSON text, so 1 and "1" differ.
void Channel::await_answer(const Json& id) {
  std::lock_guard lock(mutex_);
  awaited_.insert(id.dump());
}

bool Channel::awaiting(const Json& id) {
  std::lock_guard lock(mutex_);
  return !stopping_ && awaited_.count(id.dump()) > 0;
}

// Erasing the id also ends a pause() waiting on it, once notified.
void Channel::abandon(const Json& id) {
  std::lock_guard lock(mutex_);
  const std::string key = id.dump();
  awaited_.erase(key);
  for (auto& [c, for_id] : in_flight_)
    if (for_id == key) c->stop();
  cv_.notify_all();
}

// The pointer is not owned. The client must stay alive until untrack(), since abandon() and
// stop_all() call stop() on it; an exchange without an id is stored under "", which no id's JSON
// text equals.
bool Channel::track(httplib::Client* c, const Json& id) {
  std::lock_guard lock(mutex_);
  if (stopping_) return false;
  in_flight_[c] = id.is_null() ? std::string() : id.dump();
  return true;
}

void Channel::untrack(httplib::Client* c) {
  std::lock_guard lock(mutex_);
  in_flight_.erase(c);
}

// True only when the full time passed and the wait is still wanted. Notifications about other ids
// recheck the condition and do not cut it short.
bool Channel::pause(std::chrono::milliseconds d, const Json& id) {
  std::unique_lock lock(mutex_);
  const std::string key = id.is_null() ? std::string() : id.dump();
  auto ended = [&] { return stopping_ || (!key.empty() && awaited_.count(key) == 0); };
  cv_.wait_for(lock, d, ended);
  return !ended();
}

bool Channel::stopping() {
  std::lock_guard lock(mutex_);
  return stopping_;
}

// Must not be called from inside a session callback, because it would wait for its own delivery to
// end.
void Channel::stop_all() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  for (auto& [c, for_id] : in_flight_) c->stop();
  cv_.notify_all();
  cv_.wait_for(lock, std::chrono::seconds(5), [&] { return threads_ == 0; });
  // A delivery under way holds no network exchange: it ends soon, and the session it calls
  // into must outlive it.
  cv_.wait(lock, [&] { return delivering_ == 0; });
}

// --- AnswerReader -------------------------------------------------------------------------

void AnswerReader::note(const Json& m) {
  if (m.is_array()) {
    for (const auto& one : m) note(one);
  } else if (!want.is_null() && m.is_object() && !m.contains("method") && m.contains("id") && m["id"] == want) {
    answered = true;
  }
}

void AnswerReader::take(std::string_view text) {
  // A priming event (an id and a retry delay for resuming, no message) carries nothing.
  if (trim_white_space(text).empty()) return;
  std::optional<Json> m = parse_peer_json(text);
  if (!m) m = unreadable_answer_for(text);  // fails its call now
  if (!m) return;
  note(*m);
  ch->deliver(std::move(*m));
}

// Both handlers capture `this`, so the reader must outlive the request.
void AnswerReader::attach(httplib::Request& req) {
  req.response_handler = [this](const httplib::Response& res) {
    status = res.status;
    sse = res.get_header_value("Content-Type").find("text/event-stream") != std::string::npos;
    if (on_header) on_header(res);
    return true;
  };
  req.content_receiver = [this](const char* data, size_t len, uint64_t, uint64_t) {
    // An event stream with an error status is collected as a plain body, leaving its text for the
    // caller. Returning false from this handler aborts the transfer.
    if (sse && ok()) {
      parser.feed(std::string_view(data, len), [&](const common::sse::Event& ev) {
        if (ev.event == "message") take(ev.data);
      });
      if (parser.overflowed()) return false;
    } else if (body.size() + len <= kMaxAnswer) {
      body.append(data, len);
    } else {
      too_large = true;
      return false;
    }
    return !ch->stopping();
  };
}

}  // namespace http_link
}  // namespace vexal::bridge
