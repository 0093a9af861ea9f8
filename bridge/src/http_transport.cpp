// MCP over HTTP: Streamable HTTP (one POST per message) and the older HTTP+SSE transport.
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "common/sse.h"
#include "log.hpp"
#include "rpc_id.hpp"
#include "transport.hpp"

namespace vexal::bridge {

// Carries MCP messages over HTTP in two ways behind the Transport interface. One sends a POST per
// message and reads the answer from that POST's own response; the other keeps a long GET open for
// incoming messages and POSTs outgoing ones to an endpoint the server names on it. Both hand
// incoming messages to a shared Channel, which runs the callbacks one at a time and ends running
// exchanges on close. In the first way, a request that fails is answered with a made-up JSON-RPC
// error carrying its id, so its caller is not left waiting; in the second, send() returns the
// failure.
Json http_error_reply(const Json& id, int status, const std::string& text, bool session_expired) {
  Json data = {{"httpStatus", status}};
  if (session_expired) data["sessionExpired"] = true;
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", -32000}, {"message", text}, {"data", data}}}};
}

namespace {

constexpr time_t kConnectTimeoutSec = 10;
constexpr time_t kStreamReadTimeoutSec = 24 * 3600;  // call time limits are kept by the session

bool is_request(const Json& m) { return m.contains("method") && m.contains("id"); }

// The cut to 300 bytes comes before the trim, so a body that opens with 300 blanks yields "".
// Otherwise " Not found\n" becomes ": Not found", ready to append to a status.
std::string short_body(const std::string& body) {
  std::string s(trim_white_space(std::string_view(body).substr(0, 300)));
  return s.empty() ? "" : ": " + s;
}

// Each client serves one exchange, hence no keep-alive. The day-long read timeout suits streams;
// callers with short exchanges lower it afterwards.
std::unique_ptr<httplib::Client> make_client(const Url& url) {
  auto cli = std::make_unique<httplib::Client>(url.origin());
  cli->set_connection_timeout(kConnectTimeoutSec, 0);
  cli->set_read_timeout(kStreamReadTimeoutSec, 0);
  cli->set_write_timeout(kConnectTimeoutSec, 0);
  cli->set_keep_alive(false);
  cli->set_tcp_nodelay(true);
  return cli;
}

// Shared by the transport and its request threads, so a late thread never touches a freed
// transport; after close() returns no callback runs.
struct Channel {
  // Held for the whole callback, so callbacks never overlap. It is not recursive: a callback must
  // not close the transport on its own thread, since stop_all() takes this lock too.
  std::mutex deliver_mutex;
  std::atomic<bool> stopping{false};
  Transport::MessageFn on_message;
  Transport::ClosedFn on_closed;

  std::mutex clients_mutex;
  // Borrowed pointers: whoever adds a client must remove it before destroying it. stop_all() calls
  // stop() under clients_mutex, so a listed client is still alive there.
  std::set<httplib::Client*> in_flight;
  int threads = 0;
  std::condition_variable threads_cv;

  void deliver(Json m) {
    std::lock_guard lock(deliver_mutex);
    if (stopping || !on_message) return;
    // A JSON-RPC batch is handed on one message at a time; elements that are not objects are
    // dropped.
    if (m.is_array()) {
      for (auto& one : m)
        if (one.is_object()) on_message(std::move(one));
    } else if (m.is_object()) {
      on_message(std::move(m));
    }
  }
  void closed(const std::string& reason) {
    std::lock_guard lock(deliver_mutex);
    if (stopping || !on_closed) return;
    on_closed(reason);
  }
  // False once the channel is stopping: the request must not start.
  bool track(httplib::Client* c, bool add) {
    std::lock_guard lock(clients_mutex);
    if (!add) {
      in_flight.erase(c);
      return true;
    }
    // stop_all() sets the flag before it takes clients_mutex. A client is therefore either refused
    // here or already in the set when stop_all() walks it; none slips between.
    if (stopping) return false;
    in_flight.insert(c);
    return true;
  }
  void stop_all() {
    {
      // Taking this lock waits out a callback in progress, and later ones see the flag. That is
      // what lets close() promise silence afterwards.
      std::lock_guard lock(deliver_mutex);
      stopping = true;
    }
    std::unique_lock lock(clients_mutex);
    for (auto* c : in_flight) c->stop();
    // The wait releases clients_mutex, which the request threads need to untrack their clients and
    // count themselves out. After 5 s it gives up; a thread still running keeps its state alive
    // through its own shared_ptr.
    threads_cv.wait_for(lock, std::chrono::seconds(5), [&] { return threads == 0; });
  }
};

constexpr size_t kMaxAnswer = 64u << 20;

// Reads an answer that is either JSON or an SSE-framed stream of messages, and notes whether
// the answer to `want` (the request's id) came.
struct AnswerReader {
  std::shared_ptr<Channel> ch;
  Json want;
  int status = 0;
  bool sse = false, answered = false, too_large = false;
  std::string body, session_id;
  sse::Reader parser{kMaxAnswer};

  // With want 7, the batch [{"method":"x","id":7},{"id":7,"result":{}}] counts as answered because
  // of its second element only: a message with a method is the server's own request, whose ids may
  // coincide with ours.
  void note(const Json& m) {
    if (m.is_array()) {
      for (const auto& one : m) note(one);
    } else if (m.is_object() && !m.contains("method") && m.contains("id") && m["id"] == want) {
      answered = true;
    }
  }
  void take(const std::string& data) {
    std::optional<Json> m = parse_peer_json(data);
    if (!m) m = unreadable_answer_for(data);  // fails its call now
    if (!m) return;
    // Must precede deliver(), which moves the message away.
    note(*m);
    ch->deliver(std::move(*m));
  }

  // The handlers capture this reader by address, so it must stay in place until send() returns.
  // The response handler runs before any body arrives, which is why the receiver can rely on
  // status and sse.
  void attach(httplib::Request& req) {
    req.response_handler = [this](const httplib::Response& res) {
      status = res.status;
      sse = res.get_header_value("Content-Type").find("text/event-stream") != std::string::npos;
      session_id = res.get_header_value("Mcp-Session-Id");
      return true;
    };
    req.content_receiver = [this](const char* data, size_t len, uint64_t, uint64_t) {
      // An error answer is gathered as plain text even when labelled an event stream, so that its
      // body can be quoted in the error reply.
      if (sse && status >= 200 && status < 300) {
        parser.feed(std::string_view(data, len), [&](const sse::Event& ev) {
          if (ev.event == "message") take(ev.data);
        });
        if (parser.overflowed()) return false;
      } else if (body.size() + len <= kMaxAnswer) {
        body.append(data, len);
      } else {
        too_large = true;
        return false;
      }
      return !ch->stopping.load();
    };
  }
};

// What a request thread needs, shared so that a thread that outlives close() (a connect that
// cannot be interrupted) never touches a freed transport.
struct StreamableState {
  Url url;
  std::string name;
  std::shared_ptr<Channel> ch = std::make_shared<Channel>();
  std::mutex mutex;
  std::string session_id, protocol_version;
};

// Runs one exchange to its end: on the caller's thread for a notification, on a detached thread
// for a request. It works only on the shared state, never on the transport object, which may be
// gone by then.
void streamable_post(const std::shared_ptr<StreamableState>& st, const Json& message) {
  auto& ch = st->ch;
  auto cli = make_client(st->url);
  httplib::Request req;
  req.method = "POST";
  req.path = st->url.path_query;
  req.body = to_text(message);
  req.set_header("Content-Type", "application/json");
  req.set_header("Accept", "application/json, text/event-stream");
  std::string sid;
  {
    std::lock_guard lock(st->mutex);
    // This copy records which session the message was sent under; the expiry check below compares
    // against it.
    sid = st->session_id;
    if (!sid.empty()) req.set_header("Mcp-Session-Id", sid);
    if (!st->protocol_version.empty()) req.set_header("MCP-Protocol-Version", st->protocol_version);
  }
  const Json id = message.contains("id") ? message["id"] : Json();
  bool request = is_request(message);
  AnswerReader reader{ch, id};
  reader.attach(req);
  if (!ch->track(cli.get(), true)) return;
  auto res = cli->send(req);
  ch->track(cli.get(), false);
  // An answer past the limit fails its call now (reading stopped there).
  if (reader.too_large || reader.parser.overflowed()) {
    if (request && !reader.answered) ch->deliver(unreadable_answer(id, "it is larger than 64 MiB"));
    // Leaves before the check of res: a receiver that returns false also makes send() fail, and
    // the call would be reported as an unreachable server.
    return;
  }
  if (!res) {
    if (request)
      ch->deliver(http_error_reply(
          id, 0, "cannot reach " + st->url.origin() + st->url.path() + ": " + httplib::to_string(res.error()), false));
    return;
  }
  // Only the answer to initialize sets the session; the same header on other answers is ignored.
  if (!reader.session_id.empty() && message.value("method", "") == "initialize") {
    std::lock_guard lock(st->mutex);
    st->session_id = reader.session_id;
  }
  if (reader.status >= 200 && reader.status < 300) {
    // Streamed messages were already delivered while they were read, so only a plain body is left
    // to parse. An empty one is normal for a notification.
    if (!reader.sse && !trim_white_space(reader.body).empty()) {
      if (auto m = parse_peer_json(reader.body)) {
        reader.note(*m);
        ch->deliver(std::move(*m));
      } else if (request) {
        ch->deliver(unreadable_answer(id, unreadable_reason(reader.body)));
        return;
      }
    }
    if (request && !reader.answered) {
      // Nothing else brings it (the bridge does not resume event streams).
      ch->deliver(http_error_reply(
          id, reader.status,
          reader.sse ? "the server's event stream ended without an answer" : "the server's reply holds no answer",
          false));
    }
    return;
  }
  // A 404 for a session we hold means the server forgot it (a restarted server, say). Some
  // servers, server-everything among them, answer an unknown session with 400 instead; the
  // JSON-RPC errors of a live session come in 2xx answers, so 400 is taken the same way.
  bool expired = (reader.status == 404 || reader.status == 400) && !sid.empty();
  if (expired) {
    std::lock_guard lock(st->mutex);
    // Another thread may have started a new session meanwhile. If this message went out under "a"
    // and "b" is now stored, "b" stays.
    if (st->session_id == sid) st->session_id.clear();
  }
  if (request)
    ch->deliver(http_error_reply(id, reader.status, "HTTP " + std::to_string(reader.status) + short_body(reader.body),
                                 expired));
  else
    log::info("'" + st->name + "' answered a notification with HTTP " + std::to_string(reader.status));
}

class StreamableHttpTransport final : public Transport {
 public:
  StreamableHttpTransport(Url url, std::string name) {
    st_->url = std::move(url);
    st_->name = std::move(name);
  }
  ~StreamableHttpTransport() override { close(); }

  // Connects to nothing, so it cannot fail; an unreachable server shows up in the first send. This
  // transport has no standing connection to lose and never calls on_closed.
  bool open(MessageFn on_message, ClosedFn on_closed, std::string&) override {
    st_->ch->on_message = std::move(on_message);
    st_->ch->on_closed = std::move(on_closed);
    return true;
  }

  void set_protocol_version(const std::string& v) override {
    std::lock_guard lock(st_->mutex);
    st_->protocol_version = v;
  }

  // For a request, true means only that its thread was started; the outcome arrives through
  // on_message. A notification blocks until the server has responded, and its failure is not
  // returned.
  bool send(const Json& message, std::string&) override {
    if (!is_request(message)) {
      streamable_post(st_, message);
      return true;
    }
    {
      std::lock_guard lock(st_->ch->clients_mutex);
      // Counted before the thread exists; counting inside it would let stop_all() see zero while a
      // thread was about to start.
      ++st_->ch->threads;
    }
    // The answer to a request can take as long as the tool runs: read it on its own thread.
    std::thread([st = st_, message] {
      streamable_post(st, message);
      std::lock_guard lock(st->ch->clients_mutex);
      --st->ch->threads;
      st->ch->threads_cv.notify_all();
    }).detach();
    return true;
  }

  void close() override {
    // The destructor calls close() again; the exchange makes every call after the first do
    // nothing.
    if (closed_.exchange(true)) return;
    st_->ch->stop_all();
    std::string sid;
    {
      std::lock_guard lock(st_->mutex);
      sid = st_->session_id;
    }
    if (!sid.empty()) {
      // Tell the server the session is over; it may not support it, which is fine.
      auto cli = make_client(st_->url);
      // Short limits in place of the defaults, so an unresponsive server cannot hold up closing
      // for long.
      cli->set_read_timeout(2, 0);
      cli->set_connection_timeout(2, 0);
      cli->Delete(st_->url.path_query, {{"Mcp-Session-Id", sid}});
    }
  }

  std::string kind() const override { return "streamable-http"; }

 private:
  std::shared_ptr<StreamableState> st_ = std::make_shared<StreamableState>();
  std::atomic<bool> closed_{false};
};

class SseTransport final : public Transport {
 public:
  SseTransport(Url url, std::string name) : url_(std::move(url)), name_(std::move(name)) {}
  ~SseTransport() override { close(); }

  // Starts the reader thread, then waits until the server names its endpoint, the stream ends or
  // 15 s pass. On failure the thread may still be running; close() ends and joins it.
  bool open(MessageFn on_message, ClosedFn on_closed, std::string& err) override {
    ch_->on_message = std::move(on_message);
    ch_->on_closed = std::move(on_closed);
    stream_thread_ = std::thread([this] { read_stream(); });
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(15), [&] { return !endpoint_.empty() || stream_ended_; });
    if (!endpoint_.empty()) return true;
    err = stream_ended_ ? stream_error_ : "the event stream named no endpoint within 15 s";
    return false;
  }

  bool send(const Json& message, std::string& err) override {
    std::string endpoint;
    {
      std::lock_guard lock(mutex_);
      endpoint = endpoint_;
    }
    auto target = parse_url(endpoint);
    if (!target) {
      err = "the server named an unusable endpoint";
      return false;
    }
    auto cli = make_client(*target);
    // The POST only has to be accepted: answers come over the event stream, so the time a tool
    // takes does not count here.
    cli->set_read_timeout(30, 0);
    if (!ch_->track(cli.get(), true)) {
      err = "the connection is closing";
      return false;
    }
    auto res = cli->Post(target->path_query, to_text(message), "application/json");
    ch_->track(cli.get(), false);
    if (!res) {
      err = "cannot reach " + endpoint + ": " + httplib::to_string(res.error());
      return false;
    }
    if (res->status < 200 || res->status >= 300) {
      err = "HTTP " + std::to_string(res->status) + short_body(res->body);
      return false;
    }
    return true;
  }

  void close() override {
    if (closed_.exchange(true)) return;
    {
      std::lock_guard lock(mutex_);
      // The pointer is borrowed from read_stream(), which clears it under this mutex before its
      // client is destroyed.
      if (stream_client_) stream_client_->stop();
    }
    ch_->stop_all();
    {
      std::lock_guard lock(mutex_);
      if (stream_client_) stream_client_->stop();
    }
    // The reader uses this object's members, so it must be joined before they go. mutex_ is not
    // held here because the reader takes it on its way out.
    if (stream_thread_.joinable()) stream_thread_.join();
  }

  std::string kind() const override { return "sse"; }

 private:
  void read_stream() {
    auto cli = make_client(url_);
    {
      std::lock_guard lock(mutex_);
      // close() sets closed_ before it takes mutex_. So either this check sees the flag, or
      // close() finds the client registered below and stops it.
      if (closed_) return;
      stream_client_ = cli.get();
    }
    httplib::Request req;
    req.method = "GET";
    req.path = url_.path_query;
    req.set_header("Accept", "text/event-stream");
    int status = 0;
    sse::Reader parser{kMaxAnswer};
    req.response_handler = [&](const httplib::Response& r) {
      status = r.status;
      // Refusing a non-2xx answer ends the exchange without reading its body; the saved status
      // still gives the reason.
      return r.status >= 200 && r.status < 300;
    };
    req.content_receiver = [&](const char* data, size_t len, uint64_t, uint64_t) {
      parser.feed(std::string_view(data, len), [&](const sse::Event& ev) {
        if (ev.event == "endpoint") {
          std::lock_guard lock(mutex_);
          endpoint_ = url::resolve(url_, trim_white_space(ev.data));
          cv_.notify_all();
        } else if (ev.event == "message") {
          std::optional<Json> m = parse_peer_json(ev.data);
          if (!m) m = unreadable_answer_for(ev.data);  // fails its call now
          if (m) ch_->deliver(std::move(*m));
        }
      });
      // An event past the limit cannot be told apart from the next: the stream ends, and with
      // it the calls waiting on it.
      return !closed_.load() && !parser.overflowed();
    };
    auto res = cli->send(req);
    // The order matters, since a deliberate abort also leaves res failed. Overflow is tested
    // first; status 0 then means no response ever came, 503 is reported as such, and a 200 stream
    // that broke off simply "ended".
    std::string why =
        parser.overflowed()   ? "the event stream sent an event larger than 64 MiB"
        : !res && status == 0 ? "cannot reach " + url_.origin() + url_.path() + ": " + httplib::to_string(res.error())
        : status != 0 && (status < 200 || status >= 300) ? "the event stream answered HTTP " + std::to_string(status)
                                                         : "the event stream ended";
    {
      std::lock_guard lock(mutex_);
      stream_client_ = nullptr;
      stream_ended_ = true;
      stream_error_ = why;
      cv_.notify_all();
    }
    // Called without mutex_, which send() needs, and skipped when we closed the stream ourselves.
    if (!closed_) ch_->closed(why);
  }

  Url url_;
  std::string name_;
  std::shared_ptr<Channel> ch_ = std::make_shared<Channel>();
  std::mutex mutex_;
  std::condition_variable cv_;
  // Guarded by mutex_, like stream_ended_ and stream_client_: the reader thread writes them while
  // open(), send() and close() read.
  std::string endpoint_, stream_error_;
  bool stream_ended_ = false;
  httplib::Client* stream_client_ = nullptr;
  std::thread stream_thread_;
  std::atomic<bool> closed_{false};
};

}  // namespace

// Nothing is sent until open() and send() are called; the transport keeps its own copy of the URL.
std::unique_ptr<Transport> make_streamable_http_transport(const Url& url, std::string log_name) {
  return std::make_unique<StreamableHttpTransport>(url, std::move(log_name));
}
std::unique_ptr<Transport> make_sse_transport(const Url& url, std::string log_name) {
  return std::make_unique<SseTransport>(url, std::move(log_name));
}

}  // namespace vexal::bridge
