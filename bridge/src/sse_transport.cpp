// The older HTTP+SSE transport: one GET event stream carries everything the server sends, after
// an "endpoint" event that names where each message is POSTed.
#include "http_channel.h"
#include "log.h"
#include "rpc_id.h"

namespace vexal::bridge {
namespace {

using namespace http_link;

// Shared with the POST threads, so that one outliving close() never touches a freed transport.
struct SseState {
  Url url;
  std::string name;
  std::shared_ptr<Channel> ch = std::make_shared<Channel>();
  std::mutex mutex;
  std::condition_variable cv;
  // The endpoint stays empty until the server's "endpoint" event arrives; open() waits on cv for
  // that or for stream_ended.
  std::string endpoint, stream_error;
  common::ErrorKind stream_error_kind = common::ErrorKind::closed;
  // Set by close() or by read_stream(), whichever comes first; that order decides whether the end
  // is reported.
  bool stream_ended = false;
  // Points at the client owned by read_stream() and is set only while that client lives, so
  // close() may use it under the mutex.
  httplib::Client* stream_client = nullptr;
};

// POSTs one message to the endpoint. A request's answer comes on the event stream, so the POST
// is only acknowledged; while the server takes its time, the call's own limit governs.
bool post_to(const std::shared_ptr<SseState>& st, const Url& target, const Json& message, time_t read_timeout_sec,
             const Json& for_id, httplib::Error& error, int& status, std::string& head) {
  auto cli = make_client(target, read_timeout_sec);
  httplib::Request req;
  req.method = "POST";
  req.path = target.path_query;
  req.body = to_text(message);
  req.set_header("Content-Type", "application/json");
  req.content_receiver = [&](const char* data, size_t len, uint64_t, uint64_t) {
    // Keeps the first 300 bytes of the body for the error text and lets the rest go by: with 250
    // held, a chunk of 100 adds 50. It returns true regardless, so a long body does not break off
    // the exchange.
    head.append(data, std::min(len, 300 - std::min<size_t>(300, head.size())));
    return true;
  };
  // The channel must know the client before the blocking send. If it refuses, nothing is sent, and
  // the status stays 0 as for any exchange without a response.
  if (!st->ch->track(cli.get(), for_id)) {
    error = httplib::Error::Canceled;
    return false;
  }
  auto res = cli->send(req);
  // The client is destroyed when this function returns, so the channel must let go of it first.
  st->ch->untrack(cli.get());
  error = res.error();
  status = res ? res->status : 0;
  return res && status >= 200 && status < 300;
}

class SseTransport final : public Transport {
 public:
  SseTransport(Url url, std::string name) {
    st_->url = std::move(url);
    st_->name = std::move(name);
  }
  ~SseTransport() override { close(); }

  // Starts the stream thread and waits until the endpoint is known, because nothing can be sent
  // before. After a timeout the thread is still running; close() ends it.
  common::Result<void> open(MessageFn on_message, ClosedFn on_closed) override {
    st_->ch->set_callbacks(std::move(on_message), std::move(on_closed));
    stream_thread_ = std::thread([st = st_] { read_stream(st); });
    std::unique_lock lock(st_->mutex);
    st_->cv.wait_for(lock, std::chrono::seconds(15), [&] { return !st_->endpoint.empty() || st_->stream_ended; });
    if (!st_->endpoint.empty()) return common::Result<void>::ok();
    if (st_->stream_ended) return common::Result<void>::fail(st_->stream_error, st_->stream_error_kind);
    return common::Result<void>::fail("the event stream named no endpoint within 15 s", common::ErrorKind::timeout);
  }

  common::Result<void> send(const Json& message) override {
    auto target = endpoint();
    if (!target)
      return common::Result<void>::fail("the server named an unusable endpoint", common::ErrorKind::protocol);
    // A message that expects no answer is posted on the caller's thread, so its failure is
    // returned directly.
    if (!is_request(message)) return post_ack(st_, *target, message);
    const Json& id = message["id"];
    // Registered before the POST starts, since the answer can arrive on the event stream before
    // the POST itself returns.
    st_->ch->await_answer(id);
    // The POST of a request is acknowledged at once by a server at work, but one that is busy
    // holds it: the call's limit, not this thread, decides how long that may take.
    bool started = st_->ch->spawn([st = st_, target = *target, message, id] {
      httplib::Error error = httplib::Error::Success;
      int status = 0;
      std::string head;
      if (post_to(st, target, message, kAnswerReadTimeoutSec, id, error, status, head)) return;
      // The id may have been answered or given up while the POST was running; a failure is then of
      // no interest to anyone.
      if (!st->ch->awaiting(id)) return;
      const std::string where = target.origin() + target.path();
      // A failed POST means no answer may ever come on the stream, so one is made up for the
      // waiting call. It tells apart a message that never left (no connection was made), a lost
      // exchange, whose message may have reached the server, and an HTTP refusal.
      st->ch->deliver(
          status == 0
              ? exchange_failure(id, never_connected(error) ? ExchangeFailure::not_sent : ExchangeFailure::unreachable,
                                 0, cannot_reach(where, error))
              : exchange_failure(id, ExchangeFailure::http_status, status,
                                 "HTTP " + std::to_string(status) + short_body(head)));
    });
    if (started) return common::Result<void>::ok();
    return common::Result<void>::fail(std::string(kClosing), common::ErrorKind::closed);
  }

  // Sends without making the caller wait. Failures are only logged, as no one is left to receive
  // them.
  void post(const Json& message) override {
    auto target = endpoint();
    if (!target) return;
    st_->ch->spawn([st = st_, target = *target, message] {
      if (auto sent = post_ack(st, target, message); !sent)
        common::log::info("'" + st->name + "': cannot send " + string_member(message, "method", "an answer") + ": " +
                          sent.error);
    });
  }

  void abandon(const Json& id) override { st_->ch->abandon(id); }

  void close() override {
    // Only the first call does the work, so the destructor may follow an explicit close().
    if (closed_.exchange(true)) return;
    {
      std::lock_guard lock(st_->mutex);
      st_->stream_ended = true;  // nothing more is read, nor reported
      // Stopping the client breaks off the blocking read in read_stream(), which the join below
      // waits for. The mutex is held so that the client cannot be destroyed meanwhile.
      if (st_->stream_client) st_->stream_client->stop();
      st_->cv.notify_all();
    }
    st_->ch->stop_all();
    if (stream_thread_.joinable()) stream_thread_.join();
  }

  std::string kind() const override { return "sse"; }

 private:
  // Parsed anew for each message, under the mutex: the stream thread may set another endpoint at
  // any time, and the next message then goes there.
  std::optional<Url> endpoint() {
    std::lock_guard lock(st_->mutex);
    return parse_url(st_->endpoint);
  }

  static common::Result<void> post_ack(const std::shared_ptr<SseState>& st, const Url& target, const Json& message) {
    httplib::Error error = httplib::Error::Success;
    int status = 0;
    std::string head;
    if (post_to(st, target, message, kAckReadTimeoutSec, Json(), error, status, head))
      return common::Result<void>::ok();
    // Status 0 means that no response came, an io error; with any other status the server did
    // answer and refused the message.
    if (status == 0)
      return common::Result<void>::fail(cannot_reach(target.origin() + target.path(), error), common::ErrorKind::io);
    return common::Result<void>::fail("HTTP " + std::to_string(status) + short_body(head), common::ErrorKind::refused);
  }

  // Runs on the stream thread for the whole life of the connection. It works on the shared state
  // alone, stores how the stream ended and wakes an open() still waiting.
  static void read_stream(const std::shared_ptr<SseState>& st) {
    auto cli = make_client(st->url, kAnswerReadTimeoutSec);
    {
      std::lock_guard lock(st->mutex);
      // close() came first and had no client to stop, so the stream must not be opened now.
      if (st->stream_ended) return;
      st->stream_client = cli.get();
    }
    httplib::Request req;
    req.method = "GET";
    req.path = st->url.path_query;
    req.set_header("Accept", "text/event-stream");
    int status = 0;
    common::sse::Reader parser{kMaxAnswer};
    AnswerReader messages{st->ch, Json()};
    req.response_handler = [&](const httplib::Response& r) {
      status = r.status;
      // Refusing a non-2xx response makes send() fail as well, which is why the status is kept
      // apart: it tells an HTTP refusal from a failed connection below.
      return r.status >= 200 && r.status < 300;
    };
    req.content_receiver = [&](const char* data, size_t len, uint64_t, uint64_t) {
      parser.feed(std::string_view(data, len), [&](const common::sse::Event& ev) {
        if (ev.event == "endpoint") {
          std::lock_guard lock(st->mutex);
          st->endpoint = common::url::resolve(st->url, trim_white_space(ev.data));
          st->cv.notify_all();
        } else if (ev.event == "message") {
          messages.take(ev.data);
        }
      });
      // An event past the limit cannot be told apart from the next: the stream ends, and with
      // it the calls waiting on it.
      return !st->ch->stopping() && !parser.overflowed();
    };
    auto res = cli->send(req);
    std::string why = "the event stream ended";
    common::ErrorKind kind = common::ErrorKind::closed;
    // Checked first because an overflow ends a stream that had answered 2xx, which would otherwise
    // pass for an ordinary end. A connection lost after a 2xx answer does keep the default reason.
    if (parser.overflowed()) {
      why = "the event stream sent an event larger than 64 MiB";
      kind = common::ErrorKind::protocol;
    } else if (!res && status == 0) {
      why = cannot_reach(st->url.origin() + st->url.path(), res.error());
      kind = common::ErrorKind::io;
    } else if (status != 0 && (status < 200 || status >= 300)) {
      why = "the event stream answered HTTP " + std::to_string(status);
      kind = common::ErrorKind::refused;
    }
    bool report;
    {
      std::lock_guard lock(st->mutex);
      // Cleared under the mutex before the client is destroyed at the end of this function, so
      // close() never stops a dead one.
      st->stream_client = nullptr;
      report = !st->stream_ended;
      st->stream_ended = true;
      st->stream_error = why;
      st->stream_error_kind = kind;
      st->cv.notify_all();
    }
    // Called after the mutex is released, so the callback can use the transport. After a close()
    // the end was asked for and is not reported.
    if (report) st->ch->closed(why);
  }

  std::shared_ptr<SseState> st_ = std::make_shared<SseState>();
  std::thread stream_thread_;
  std::atomic<bool> closed_{false};
};

}  // namespace

std::unique_ptr<Transport> make_sse_transport(const Url& url, std::string log_name) {
  return std::make_unique<SseTransport>(url, std::move(log_name));
}

}  // namespace vexal::bridge
