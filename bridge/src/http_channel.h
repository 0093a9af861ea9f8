#pragma once
// What the two HTTP transports share: the clients they make, the channel through which the
// server's messages reach the session, and the reading of an answer that is JSON or an event
// stream.
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "common/sse.h"
#include "transport.h"

namespace vexal::bridge::http_link {

constexpr time_t kConnectTimeoutSec = 10;
// The answer to a request can take as long as its tool runs: its time limit is the session's,
// which abandons the exchange when it runs out.
constexpr time_t kAnswerReadTimeoutSec = 24 * 3600;
// A notification's or an answer's POST is only acknowledged: it never waits for the server's work.
constexpr time_t kAckReadTimeoutSec = 10;
constexpr size_t kMaxAnswer = 64u << 20;
// Why a message cannot go out once the transport is closing.
constexpr std::string_view kClosing = "the connection is closing";

std::unique_ptr<httplib::Client> make_client(const Url& url, time_t read_timeout_sec);
bool is_request(const Json& m);
// ": <the start of the body>" for error texts, or nothing.
std::string short_body(const std::string& body);
// "cannot reach <where>: <why>".
std::string cannot_reach(const std::string& where, httplib::Error e);
// The server never saw a request whose connection failed so.
bool never_connected(httplib::Error e);

// Shared by a transport and its threads, so that a thread outliving close() never touches a
// freed transport. Once stop_all() has returned, no callback runs.
class Channel : public std::enable_shared_from_this<Channel> {
 public:
  void set_callbacks(Transport::MessageFn on_message, Transport::ClosedFn on_closed);

  // Hands the server's message (or batch) to the session; an answer ends the wait for its id.
  // No lock is held while the session takes it, so it may send from there.
  void deliver(Json m);
  // Reports the peer gone, once.
  void closed(const std::string& reason);

  // Runs `work` on a thread of its own that stop_all() waits for; false once stopping.
  bool spawn(std::function<void()> work);

  // From now on the answer to request `id` is awaited, until it arrives or is abandoned.
  void await_answer(const Json& id);
  bool awaiting(const Json& id);
  // Stops the exchange reading for `id`, and awaits it no more.
  void abandon(const Json& id);

  // An exchange in flight (for request `id`, or none), stopped by stop_all() or abandon();
  // false once stopping: the exchange must not start.
  bool track(httplib::Client* c, const Json& id = Json());
  void untrack(httplib::Client* c);

  // Waits `d`; false when the channel stops first, or `id` (when given) is no longer awaited.
  bool pause(std::chrono::milliseconds d, const Json& id = Json());
  bool stopping();
  // Stops every exchange, then waits for the threads (5 s at most: a connect cannot always be
  // interrupted) and for deliveries under way.
  void stop_all();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stopping_ = false, closed_ = false;
  int delivering_ = 0, threads_ = 0;
  Transport::MessageFn on_message_;
  Transport::ClosedFn on_closed_;
  std::map<httplib::Client*, std::string> in_flight_;  // the exchange -> the id it reads for, or ""
  std::set<std::string> awaited_;                      // ids (as JSON text) whose answer is awaited
};

// Reads one HTTP answer that is JSON or an event stream of messages. Event-stream messages go
// to the channel as they come; a JSON body is kept for the caller. Notes whether the answer to
// `want` came, and the last event id and reconnection delay a resumption needs.
struct AnswerReader {
  std::shared_ptr<Channel> ch;
  Json want;                                                // the request's id; null for none
  std::function<void(const httplib::Response&)> on_header;  // called once the headers are in
  int status = 0;
  bool sse = false, answered = false, too_large = false;
  std::string body;
  common::sse::Reader parser{kMaxAnswer};

  void attach(httplib::Request& req);
  // Hands a message text on; one that cannot be read fails the call it answers.
  void take(std::string_view text);
  bool ok() const { return status >= 200 && status < 300; }
  bool overflowed() const { return too_large || parser.overflowed(); }

 private:
  void note(const Json& m);
};

}  // namespace vexal::bridge::http_link
