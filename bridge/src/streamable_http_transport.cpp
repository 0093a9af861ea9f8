// MCP Streamable HTTP: every message is a POST; a request's answer comes as a JSON body or in
// an event stream, which is resumed by GET when it ends before the answer; and the server's own
// stream (a GET opened after the handshake) carries what the server sends outside any request.
#include "http_channel.h"
#include "log.h"
#include "rpc_id.h"

namespace vexal::bridge {
namespace {

using namespace http_link;

// When an event stream names no reconnection delay.
constexpr std::chrono::milliseconds kDefaultRetry{1000};
// Resumptions in a row that bring no new event before an answer stream is given up.
constexpr int kMaxFruitlessResumptions = 3;

// What a request thread needs, shared so that a thread that outlives close() (a connect that
// cannot be interrupted) never touches a freed transport.
struct StreamableState {
  Url url;
  std::string name;
  std::shared_ptr<Channel> ch = std::make_shared<Channel>();
  std::mutex mutex;
  std::string session_id, protocol_version;

  std::string where() const { return url.origin() + url.path(); }
  std::string session() {
    std::lock_guard lock(mutex);
    return session_id;
  }
  // The session and protocol headers every message after the handshake carries.
  void add_session_headers(httplib::Request& req, const std::string& sid) {
    if (!sid.empty()) req.set_header("Mcp-Session-Id", sid);
    std::lock_guard lock(mutex);
    if (!protocol_version.empty()) req.set_header("MCP-Protocol-Version", protocol_version);
  }
  httplib::Request post_of(const Json& message, const std::string& sid) {
    httplib::Request req;
    req.method = "POST";
    req.path = url.path_query;
    req.body = to_text(message);
    req.set_header("Content-Type", "application/json");
    req.set_header("Accept", "application/json, text/event-stream");
    add_session_headers(req, sid);
    return req;
  }
  httplib::Request get_stream(const std::string& last_event_id) {
    httplib::Request req;
    req.method = "GET";
    req.path = url.path_query;
    req.set_header("Accept", "text/event-stream");
    add_session_headers(req, session());
    if (!last_event_id.empty()) req.set_header("Last-Event-ID", last_event_id);
    return req;
  }
};

// A notification or an answer: the server only acknowledges it, so the reply is never read as
// messages (a JSON body there belongs to no request), and its wait is short.
common::Result<void> post_ack(const std::shared_ptr<StreamableState>& st, const Json& message) {
  auto cli = make_client(st->url, kAckReadTimeoutSec);
  httplib::Request req = st->post_of(message, st->session());
  std::string head;
  req.content_receiver = [&](const char* data, size_t len, uint64_t, uint64_t) {
    head.append(data, std::min(len, 300 - std::min<size_t>(300, head.size())));
    return true;
  };
  if (!st->ch->track(cli.get())) return common::Result<void>::fail(std::string(kClosing), common::ErrorKind::closed);
  auto res = cli->send(req);
  st->ch->untrack(cli.get());
  if (!res) return common::Result<void>::fail(cannot_reach(st->where(), res.error()), common::ErrorKind::io);
  if (res->status < 200 || res->status >= 300)
    return common::Result<void>::fail("HTTP " + std::to_string(res->status) + short_body(head),
                                      common::ErrorKind::refused);
  return common::Result<void>::ok();
}

// The answer stream of request `id` ended before its answer: it is taken up again by GET with
// the last event id, after the delay the stream asked for, for as long as new events come.
void resume(const std::shared_ptr<StreamableState>& st, const Json& id, std::string last_id, long long retry_ms) {
  auto& ch = st->ch;
  auto fail = [&](ExchangeFailure why, int status, const std::string& text) {
    if (ch->awaiting(id)) ch->deliver(exchange_failure(id, why, status, text));
  };
  for (int fruitless = 0;;) {
    // The answer may also come on the server's own stream.
    if (!ch->awaiting(id)) return;
    if (last_id.empty()) return fail(ExchangeFailure::no_answer, 200, "the event stream ended without an answer");
    if (fruitless >= kMaxFruitlessResumptions)
      return fail(ExchangeFailure::no_answer, 200, "the event stream ended without an answer and brought nothing new");
    auto delay = retry_ms >= 0 ? std::chrono::milliseconds(retry_ms) : kDefaultRetry;
    if (!ch->pause(delay, id)) return;
    auto cli = make_client(st->url, kAnswerReadTimeoutSec);
    httplib::Request req = st->get_stream(last_id);
    AnswerReader reader{ch, id};
    reader.attach(req);
    if (!ch->track(cli.get(), id)) return;
    auto res = cli->send(req);
    ch->untrack(cli.get());
    if (!ch->awaiting(id)) return;
    if (reader.overflowed()) {
      ch->deliver(unreadable_answer(id, "it is larger than 64 MiB"));
      return;
    }
    if (reader.status == 0) return fail(ExchangeFailure::unreachable, 0, cannot_reach(st->where(), res.error()));
    if (!reader.ok())
      return fail(ExchangeFailure::http_status, reader.status,
                  "HTTP " + std::to_string(reader.status) + " to resuming the answer" + short_body(reader.body));
    if (!reader.sse) return fail(ExchangeFailure::no_answer, reader.status, "the resumed answer is no event stream");
    const std::string& seen = reader.parser.last_id();
    fruitless = !seen.empty() && seen != last_id ? 0 : fruitless + 1;
    if (!seen.empty()) last_id = seen;
    if (reader.parser.retry_ms() >= 0) retry_ms = reader.parser.retry_ms();
  }
}

// One request: its POST, and its answer wherever it comes. Every way this ends without the
// answer gives the request an error answer that says why.
void run_request(const std::shared_ptr<StreamableState>& st, const Json& message) {
  auto& ch = st->ch;
  const Json& id = message["id"];
  auto fail = [&](ExchangeFailure why, int status, const std::string& text, bool expired = false) {
    if (ch->awaiting(id)) ch->deliver(exchange_failure(id, why, status, text, expired));
  };
  const bool initialize = string_member(message, "method") == "initialize";
  const std::string sid = st->session();
  auto cli = make_client(st->url, kAnswerReadTimeoutSec);
  httplib::Request req = st->post_of(message, sid);
  AnswerReader reader{ch, id};
  if (initialize) {
    // Kept as soon as the headers are in: the answer itself may arrive in an event stream
    // that is still open when the session sends `initialized`, which needs the id.
    reader.on_header = [&st](const httplib::Response& res) {
      std::string given = res.get_header_value("Mcp-Session-Id");
      if (given.empty()) return;
      std::lock_guard lock(st->mutex);
      st->session_id = given;
    };
  }
  reader.attach(req);
  if (!ch->track(cli.get(), id)) return;
  auto res = cli->send(req);
  ch->untrack(cli.get());
  if (!ch->awaiting(id)) return;  // answered, abandoned, or the transport is closing
  if (reader.overflowed()) {
    ch->deliver(unreadable_answer(id, "it is larger than 64 MiB"));
    return;
  }
  if (reader.status == 0) {
    const bool unsent = never_connected(res.error());
    return fail(unsent ? ExchangeFailure::not_sent : ExchangeFailure::unreachable, 0,
                cannot_reach(st->where(), res.error()));
  }
  if (!reader.ok()) {
    // A 404 for a session we hold means the server forgot it (a restarted server, say). Some
    // servers, server-everything among them, answer an unknown session with 400 instead; the
    // JSON-RPC errors of a live session come in 2xx answers, so 400 is taken the same way.
    const bool expired = (reader.status == 404 || reader.status == 400) && !sid.empty();
    if (expired) {
      std::lock_guard lock(st->mutex);
      if (st->session_id == sid) st->session_id.clear();
    }
    return fail(ExchangeFailure::http_status, reader.status,
                "HTTP " + std::to_string(reader.status) + short_body(reader.body), expired);
  }
  if (reader.sse) {
    // Ended, or broken off, before the answer.
    return resume(st, id, reader.parser.last_id(), reader.parser.retry_ms());
  }
  if (!res) return fail(ExchangeFailure::unreachable, 0, cannot_reach(st->where(), res.error()));
  if (!trim_white_space(reader.body).empty()) {
    if (auto m = parse_peer_json(reader.body)) {
      ch->deliver(std::move(*m));  // ends the wait when it holds the answer
    } else {
      ch->deliver(unreadable_answer(id, unreadable_reason(reader.body)));
      return;
    }
  }
  fail(ExchangeFailure::no_answer, reader.status, "the server's reply holds no answer");
}

// The server's own stream: messages it sends outside any request (list changes, pings, its own
// requests). Opened again when it ends, as the server asks; a server that offers none answers
// the GET with 405 (or another refusal), and one that can no longer be reached is gone.
void listen_loop(const std::shared_ptr<StreamableState>& st) {
  auto& ch = st->ch;
  std::string last_id;
  long long retry_ms = -1;
  for (;;) {
    auto cli = make_client(st->url, kAnswerReadTimeoutSec);
    httplib::Request req = st->get_stream(last_id);
    AnswerReader reader{ch, Json()};
    reader.attach(req);
    if (!ch->track(cli.get())) return;
    auto res = cli->send(req);
    ch->untrack(cli.get());
    if (ch->stopping()) return;
    if (reader.status == 0 && never_connected(res.error())) {
      ch->closed(cannot_reach(st->where(), res.error()));
      return;
    }
    if (!reader.ok() || !reader.sse) {
      common::log::info(
          "'" + st->name + "' offers no stream of its own (" +
          (reader.status == 0 ? httplib::to_string(res.error()) : "HTTP " + std::to_string(reader.status)) + ")");
      return;
    }
    if (reader.overflowed()) common::log::info("'" + st->name + "' sent an event larger than 64 MiB on its own stream");
    if (!reader.parser.last_id().empty()) last_id = reader.parser.last_id();
    if (reader.parser.retry_ms() >= 0) retry_ms = reader.parser.retry_ms();
    if (!ch->pause(retry_ms >= 0 ? std::chrono::milliseconds(retry_ms) : kDefaultRetry)) return;
  }
}

class StreamableHttpTransport final : public Transport {
 public:
  StreamableHttpTransport(Url url, std::string name) {
    st_->url = std::move(url);
    st_->name = std::move(name);
  }
  ~StreamableHttpTransport() override { close(); }

  common::Result<void> open(MessageFn on_message, ClosedFn on_closed) override {
    st_->ch->set_callbacks(std::move(on_message), std::move(on_closed));
    return common::Result<void>::ok();
  }

  void set_protocol_version(const std::string& v) override {
    std::lock_guard lock(st_->mutex);
    st_->protocol_version = v;
  }

  common::Result<void> send(const Json& message) override {
    if (!is_request(message)) return post_ack(st_, message);
    st_->ch->await_answer(message["id"]);
    // The answer to a request can take as long as the tool runs: read it on its own thread.
    if (st_->ch->spawn([st = st_, message] { run_request(st, message); })) return common::Result<void>::ok();
    return common::Result<void>::fail(std::string(kClosing), common::ErrorKind::closed);
  }

  void post(const Json& message) override {
    st_->ch->spawn([st = st_, message] {
      if (auto sent = post_ack(st, message); !sent)
        common::log::info("'" + st->name + "': cannot send " + string_member(message, "method", "an answer") + ": " +
                          sent.error);
    });
  }

  void abandon(const Json& id) override { st_->ch->abandon(id); }

  void listen() override {
    st_->ch->spawn([st = st_] { listen_loop(st); });
  }

  void close() override {
    if (closed_.exchange(true)) return;
    st_->ch->stop_all();
    std::string sid = st_->session();
    if (!sid.empty()) {
      // Tell the server the session is over; it may not support it, which is fine.
      auto cli = make_client(st_->url, 2);
      cli->set_connection_timeout(2, 0);
      cli->Delete(st_->url.path_query, {{"Mcp-Session-Id", sid}});
    }
  }

  std::string kind() const override { return "streamable-http"; }

 private:
  std::shared_ptr<StreamableState> st_ = std::make_shared<StreamableState>();
  std::atomic<bool> closed_{false};
};

}  // namespace

std::unique_ptr<Transport> make_streamable_http_transport(const Url& url, std::string log_name) {
  return std::make_unique<StreamableHttpTransport>(url, std::move(log_name));
}

}  // namespace vexal::bridge
