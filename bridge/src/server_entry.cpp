// One MCP server under supervision: started, handshaken, its tool list kept, restarted with
// backoff when it fails, and its tool calls.
#include "server_entry.h"

#include <algorithm>
#include <set>

#include "log.h"
#include "process.h"
#include "rpc_id.h"
#include "server_manager.h"

namespace vexal::bridge {

using namespace std::chrono_literals;

std::string_view status_text(ServerStatus s) {
  switch (s) {
    case ServerStatus::stopped:
      return "stopped";
    case ServerStatus::starting:
      return "starting";
    case ServerStatus::ready:
      return "ready";
    case ServerStatus::failed:
      return "failed";
  }
  return "stopped";
}

ServerEntry::ServerEntry(ServerConfig cfg, const Settings& settings, ServerManager& manager)
    : cfg_(std::move(cfg)), settings_(settings), manager_(manager) {}

// The supervisor thread holds a reference to this entry, so the last one may be released on that
// very thread. A thread cannot join itself, so it is detached first and stop() then finds nothing
// to join.
ServerEntry::~ServerEntry() {
  if (thread_.joinable() && thread_.get_id() == std::this_thread::get_id()) thread_.detach();
  stop();
}

std::vector<std::string> ServerEntry::child_env() { return child_environment(settings_.env_drop); }

ServerConfig ServerEntry::config() {
  std::lock_guard lock(m_);
  return cfg_;
}

bool ServerEntry::enabled() {
  std::lock_guard lock(m_);
  return cfg_.enabled;
}

// Changes the flag alone; starting or stopping the server is left to the caller.
void ServerEntry::set_enabled(bool on) {
  std::lock_guard lock(m_);
  cfg_.enabled = on;
  manager_.tools_changed();
}

// Gives the entry a list before its first connection, so offers() and view() can answer from the
// cache. The next successful connection replaces it.
void ServerEntry::seed_tools(const Json& tools, int64_t fetched_at) {
  std::lock_guard lock(m_);
  tools_ = Json::array();
  for (const auto& t : tools)  // the cache is a file: keep only what a tool list could hold
    if (t.is_object() && t.contains("name") && t["name"].is_string()) tools_.push_back(t);
  tools_known_ = true;
  fetched_at_ = fetched_at;
  manager_.tools_changed();
}

// Copies everything under one lock, so the status, error and tools belong to the same moment.
ServerEntry::View ServerEntry::view() {
  std::lock_guard lock(m_);
  return View{status_, last_error_, tools_, tools_known_, fetched_at_};
}

bool ServerEntry::offers(const std::string& tool) {
  std::lock_guard lock(m_);
  for (const auto& t : tools_)
    if (t.is_object() && t.contains("name") && t["name"] == tool) return true;
  return false;
}

bool ServerEntry::tools_known() {
  std::lock_guard lock(m_);
  return tools_known_;
}

void ServerEntry::start() {
  std::lock_guard lock(m_);
  // A supervisor that gave up after repeated failures still has its thread, waiting for stop_.
  // Starting such a server again therefore takes a stop() first.
  if (thread_.joinable()) return;
  stop_ = false;
  quick_failures_ = 0;
  status_ = ServerStatus::starting;
  // The thread keeps the entry alive through its own shared pointer, so the entry must already be
  // owned by one.
  thread_ = std::thread([self = shared_from_this()] { self->run(); });
}

// Stops the server and its whole process group; blocks until done.
void ServerEntry::stop() {
  std::shared_ptr<McpSession> s;
  {
    std::lock_guard lock(m_);
    stop_ = true;
    s = session_;
    cv_.notify_all();
  }
  // Closed outside the lock, since peer_closed() and the supervisor take m_ too. Closing also
  // breaks off a handshake or request in progress, which the condition variable alone cannot do.
  if (s) s->close();
  std::thread t;
  {
    std::lock_guard lock(m_);
    // Moved out under the lock, then joined without it: run() needs m_ to finish, so joining while
    // holding it would deadlock. A second stop() finds no thread to join.
    t = std::move(thread_);
  }
  if (t.joinable()) t.join();
  std::lock_guard lock(m_);
  status_ = ServerStatus::stopped;
  restart_pending_ = false;
  cv_.notify_all();
}

// Waits until the server is ready or has failed for good; false when it is not ready.
// With `through_restarts`, a failed server whose restart is due is waited for, but only
// until that one attempt has ended.
bool ServerEntry::wait_ready(Clock::time_point deadline, bool through_restarts, const McpSession* stale) {
  std::unique_lock lock(m_);
  // The end of a stale session the supervisor has yet to see is not the attempt waited for.
  const int failures_at_start = failures_total_ + (stale && session_.get() == stale ? 1 : 0);
  // The status can still be ready while the supervisor has yet to notice that the stale session
  // ended, so the session is compared too.
  auto ready = [&] { return status_ == ServerStatus::ready && session_.get() != stale; };
  cv_.wait_until(lock, deadline, [&] {
    if (stop_ || ready() || status_ == ServerStatus::stopped) return true;
    if (status_ != ServerStatus::failed) return false;
    // With 3 failures so far and a stale session still in place, the baseline is 4: the end of
    // that session raises the total to 4 and the wait goes on, while a failed new attempt makes it
    // 5 and ends it.
    return !(through_restarts && restart_pending_) || failures_total_ > failures_at_start;
  });
  return ready();
}

// Sends a tool call at most twice. The second try is for a call that never left or met an expired
// session; after a timeout or a close during the call, the server may already have acted on it, so
// it is not repeated.
Answer ServerEntry::call(const std::string& tool, const Json& args) {
  // A session that a request found closed before it could leave: the call waits for the next.
  std::shared_ptr<McpSession> stale;
  for (int attempt = 0;; ++attempt) {
    // Asked again on the second round, since the server may have been disabled during the first.
    if (!enabled()) return error_answer(503, "MCP server '" + name() + "' is disabled");
    if (!wait_ready(Clock::now() + settings_.call_ready_wait, true, stale.get())) {
      auto v = view();
      std::string why = v.last_error.empty() ? std::string(status_text(v.status)) : v.last_error;
      return error_answer(503, "MCP server '" + name() + "' is not running: " + why);
    }
    std::shared_ptr<McpSession> s;
    {
      std::lock_guard lock(m_);
      // The copy keeps the session alive for the request even if the supervisor drops its own.
      s = session_;
    }
    // The supervisor may have dropped the session between the end of the wait and this lock.
    if (!s) return error_answer(503, "MCP server '" + name() + "' is not running");
    // Logged while the server works on the call.
    auto r = s->request("tools/call", Json{{"name", tool}, {"arguments", args}}, settings_.call_timeout,
                        "The call ran past the bridge's time limit",
                        [&] { common::log::info("call " + id() + "__" + tool); });
    // Sent once more, after the reconnection, when the server never saw it.
    auto send_again = [&](const std::string& why) {
      // Both steps are needed: the first wakes the supervisor to replace the session, the second
      // keeps the next wait from accepting the old one.
      session_lost(s, why);
      stale = s;
    };
    switch (r.kind) {
      case McpSession::Reply::Kind::Result:
        // If the server announced a change of its tools, the new list is given time to arrive
        // before the caller gets the result.
        await_relist();
        return map_call_result(std::move(r.result));
      case McpSession::Reply::Kind::Error: {
        const Json& e = r.error;
        if (is_unreadable_error(e)) return error_answer(502, "MCP server '" + name() + "' " + describe_error(e));
        auto x = exchange_error_of(e);
        // Neither unreadable nor a failed exchange: this is the server's own MCP error.
        if (!x) return error_answer(502, describe_error(e));
        if (x->session_expired && attempt == 0) {
          // The server forgot our session: connect again once and repeat the call.
          common::log::info("'" + name() + "' ended the session; connecting again");
          reconnect();
          continue;
        }
        if (x->why == ExchangeFailure::not_sent && attempt == 0) {
          send_again(x->text);
          continue;
        }
        return exchange_answer(*x);
      }
      case McpSession::Reply::Kind::Timeout:
        common::log::info("call " + id() + "__" + tool + " ran out of time; cancelled");
        return error_answer(504, "MCP server '" + name() + "' did not answer '" + tool + "' within " +
                                     format_duration(settings_.call_timeout) + "; the call was cancelled");
      case McpSession::Reply::Kind::Closed:
        if (cfg_.type == "stdio") return error_answer(502, "MCP server '" + name() + "' exited during the call");
        return error_answer(502, "MCP server '" + name() + "' closed its connection during the call: " + r.text);
      case McpSession::Reply::Kind::NotSent:
        if (attempt == 0) {
          send_again(r.text);
          continue;
        }
        return error_answer(502, "MCP server '" + name() + "' cannot be reached: " + r.text);
    }
  }
}

// Words a failed exchange by how far the call got: not delivered, refused with an HTTP status, or
// sent without an answer.
Answer ServerEntry::exchange_answer(const ExchangeError& x) {
  const std::string who = "MCP server '" + name() + "' ";
  switch (x.why) {
    case ExchangeFailure::not_sent:
    case ExchangeFailure::unreachable:
      return error_answer(502, who + "cannot be reached: " + x.text);
    case ExchangeFailure::http_status:
      return error_answer(502, who + "refused the call: " + x.text);
    case ExchangeFailure::no_answer:
      break;
  }
  return error_answer(502, who + "closed its connection during the call: " + x.text);
}

// The bridge's own kinds of error are tested first, because they travel in the same error object
// as the server's. What remains is shown with its code, such as "MCP error -32601: Method not
// found".
std::string ServerEntry::describe_error(const Json& e) {
  if (is_unreadable_error(e)) return "sent an answer the bridge cannot read: " + string_member(e, "message");
  if (auto x = exchange_error_of(e)) return x->text;
  std::string code = e.contains("code") ? e["code"].dump() : "?";
  std::string msg = e.contains("message") && e["message"].is_string() ? e["message"].get<std::string>() : "";
  return "MCP error " + code + ": " + msg;
}

template <class T>
common::Result<T> ServerEntry::failed(const McpSession::Reply& r, const std::string& what,
                                      std::chrono::milliseconds limit) {
  switch (r.kind) {
    case McpSession::Reply::Kind::Error: {
      auto x = exchange_error_of(r.error);
      // Stays in force unless the error is a failed exchange, which the switch below sorts by how
      // far it got.
      common::ErrorKind kind = common::ErrorKind::protocol;  // the server's own error answer, or one we cannot read
      if (x) {
        switch (x->why) {
          case ExchangeFailure::not_sent:
          case ExchangeFailure::unreachable:
            kind = common::ErrorKind::io;
            break;
          case ExchangeFailure::http_status:
            kind = common::ErrorKind::refused;
            break;
          case ExchangeFailure::no_answer:
            kind = common::ErrorKind::closed;
            break;
        }
      }
      return common::Result<T>::fail(describe_error(r.error), kind);
    }
    case McpSession::Reply::Kind::Timeout:
      return common::Result<T>::fail("no answer to " + what + " within " + format_duration(limit),
                                     common::ErrorKind::timeout);
    // Callers come here after ok() was false, so Result is listed just to cover the enum.
    case McpSession::Reply::Kind::Result:
    case McpSession::Reply::Kind::Closed:
    case McpSession::Reply::Kind::NotSent:
      break;
  }
  return common::Result<T>::fail(r.text, common::ErrorKind::closed);
}

// Gives -1 for whatever is not an HTTP refusal, so connect() can compare the number directly with
// the codes it falls back on.
int ServerEntry::http_status_of(const McpSession::Reply& r) {
  if (r.kind != McpSession::Reply::Kind::Error) return -1;
  auto x = exchange_error_of(r.error);
  return x && x->why == ExchangeFailure::http_status ? x->http_status : -1;
}

std::unique_ptr<Transport> ServerEntry::make_transport(bool sse) {
  if (cfg_.type == "stdio") {
    StdioOptions o;
    o.command = cfg_.command;
    o.args = cfg_.args;
    o.env = child_env();
    o.log_name = cfg_.name;
    o.stop_grace_ms = settings_.stop_grace_ms;
    return make_stdio_transport(std::move(o));
  }
  // Dereferenced unchecked: the URL must have passed config_from_request() or valid_servers_file()
  // before.
  auto url = *parse_url(cfg_.url);
  return sse ? make_sse_transport(url, cfg_.name) : make_streamable_http_transport(url, cfg_.name);
}

// One connection attempt: open, handshake, first tool list.
common::Result<ServerEntry::Connection> ServerEntry::connect() {
  bool sse = false;
  if (cfg_.type == "http") {
    auto path = parse_url(cfg_.url)->path();
    // A path such as "/mcp/sse" goes straight to SSE; "/sse/" does not match and starts with
    // Streamable HTTP.
    sse = path.size() >= 4 && path.compare(path.size() - 4, 4, "/sse") == 0;
  }
  // Runs at most twice: the fallback sets sse, and its condition requires sse to be unset.
  for (;;) {
    auto s = std::make_shared<McpSession>(make_transport(sse));
    {
      std::lock_guard lock(m_);
      // Checking stop_ and publishing the session happen under one lock. Either stop() sees this
      // session and closes it, or this line sees stop_; no attempt slips between them.
      if (stop_) return common::Result<Connection>::fail("the server is stopping", common::ErrorKind::closed);
      session_ = s;  // so that stop() can interrupt the handshake
    }
    // The entry owns the session, so a strong pointer in its callbacks would keep both alive for
    // good.
    std::weak_ptr<ServerEntry> weak = shared_from_this();
    auto opened = s->open(
        [weak](const std::string& reason) {
          if (auto self = weak.lock()) self->peer_closed(reason);
        },
        [weak] {
          if (auto self = weak.lock()) self->request_relist();
        });
    if (!opened) {
      drop(s);
      return common::Result<Connection>::fail(std::move(opened.error), opened.kind);
    }
    auto r = s->request("initialize",
                        Json{{"protocolVersion", "2025-06-18"},
                             {"capabilities", Json::object()},
                             {"clientInfo", {{"name", "vexal-mcp-bridge"}, {"version", VEXAL_BRIDGE_VERSION}}}},
                        settings_.init_timeout);
    if (!r.ok()) {
      int st = http_status_of(r);
      if (cfg_.type == "http" && !sse && (st == 400 || st == 404 || st == 405)) {
        // Not a Streamable HTTP endpoint: try the older HTTP+SSE transport.
        common::log::info("'" + cfg_.name + "' answered HTTP " + std::to_string(st) + " to initialize; trying SSE");
        // Just closed, not dropped: the next round overwrites session_ with the new one.
        s->close();
        sse = true;
        continue;
      }
      drop(s);
      return failed<Connection>(r, "initialize", settings_.init_timeout);
    }
    static const char* const kVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};
    std::string version =
        r.result.is_object() && r.result.contains("protocolVersion") && r.result["protocolVersion"].is_string()
            ? r.result["protocolVersion"].get<std::string>()
            : "";
    // The server may answer with another version than the one offered, as long as it is in the
    // list.
    if (std::find(std::begin(kVersions), std::end(kVersions), version) == std::end(kVersions)) {
      drop(s);
      return common::Result<Connection>::fail("unsupported MCP protocol version '" + version + "'",
                                              common::ErrorKind::protocol);
    }
    // Set before any further message, so that the transport can use the agreed version from the
    // notification on.
    s->transport().set_protocol_version(version);
    s->notify("notifications/initialized", Json());
    s->transport().listen();
    auto tools = list_tools(*s);
    // A connection whose tools cannot be listed counts as a failed attempt.
    if (!tools) {
      drop(s);
      return common::Result<Connection>::fail(std::move(tools.error), tools.kind);
    }
    return common::Result<Connection>::ok(Connection{s, std::move(*tools)});
  }
}

void ServerEntry::drop(const std::shared_ptr<McpSession>& s) {
  s->close();
  std::lock_guard lock(m_);
  // Compared first, so that a newer session is never cleared by mistake.
  if (session_ == s) session_.reset();
}

// Follows the cursors page by page. An error on any page discards the pages before it, so callers
// never take a partial list from a failed request for the whole.
common::Result<Json> ServerEntry::list_tools(McpSession& s) {
  Json tools = Json::array();
  std::set<std::string> seen_cursors;
  Json params = Json::object();
  for (int page = 0; page < 1000; ++page) {
    auto r = s.request("tools/list", params, settings_.list_timeout);
    if (!r.ok()) return failed<Json>(r, "tools/list", settings_.list_timeout);
    if (r.result.contains("tools") && r.result["tools"].is_array())
      for (const auto& t : r.result["tools"])
        if (t.is_object() && t.contains("name") && t["name"].is_string()) tools.push_back(t);
    // A missing or non-string cursor marks the last page.
    if (!r.result.contains("nextCursor") || !r.result["nextCursor"].is_string()) break;
    std::string cursor = r.result["nextCursor"];
    if (!seen_cursors.insert(cursor).second) break;  // a looping cursor ends the list
    params = Json{{"cursor", cursor}};
  }
  return common::Result<Json>::ok(std::move(tools));
}

// Leaves a note for run(), which does the closing and restarting on its own thread.
void ServerEntry::peer_closed(const std::string& reason) {
  std::lock_guard lock(m_);
  peer_closed_ = true;
  peer_reason_ = reason;
  cv_.notify_all();
}

void ServerEntry::session_lost(const std::shared_ptr<McpSession>& s, const std::string& reason) {
  std::lock_guard lock(m_);
  // A report about a session already replaced must not end the new one, and the first reason given
  // is kept.
  if (session_ != s || peer_closed_) return;
  peer_closed_ = true;
  peer_reason_ = reason;
  cv_.notify_all();
}

void ServerEntry::request_relist() {
  std::lock_guard lock(m_);
  relist_ = true;
  // The flag merges several notices into one listing; the counter lets await_relist() tell whether
  // its own notice was covered.
  ++relists_asked_;
  cv_.notify_all();
}

void ServerEntry::await_relist() {
  std::unique_lock lock(m_);
  // The wait is a courtesy: after 5 seconds, or once the server is no longer ready, the call's
  // result goes out anyway.
  cv_.wait_for(lock, 5s, [&] { return stop_ || status_ != ServerStatus::ready || relists_done_ >= relists_asked_; });
}

void ServerEntry::reconnect() {
  std::lock_guard lock(m_);
  reconnect_ = true;
  // Set here and not left to run(), or the caller's next wait_ready() could still see ready and
  // take the expired session.
  status_ = ServerStatus::starting;
  cv_.notify_all();
}

// The supervisor loop: each round is one connection, from the attempt to its end, followed by an
// immediate reconnection, a delayed restart or giving up.
void ServerEntry::run() {
  for (;;) {
    {
      std::lock_guard lock(m_);
      if (stop_) break;
      status_ = ServerStatus::starting;
      // Marks left by the previous connection would otherwise end or relist the new one at once.
      peer_closed_ = relist_ = reconnect_ = false;
      relists_done_ = relists_asked_;  // a new connection lists the tools anyway
      cv_.notify_all();
    }
    auto started = Clock::now();
    std::string err;
    auto connected = connect();
    bool immediate = false;
    if (connected) {
      const auto s = connected->session;
      const Json& tools = connected->tools;
      {
        std::lock_guard lock(m_);
        status_ = ServerStatus::ready;
        last_error_.clear();
        restart_pending_ = false;
        tools_ = tools;
        tools_known_ = true;
        fetched_at_ = now_ms();
        manager_.tools_changed();  // before anyone waiting for the server reads the list
        cv_.notify_all();
      }
      common::log::info("'" + cfg_.name + "' ready with " + std::to_string(tools.size()) + " tools");
      manager_.save_tools_cache();
      for (;;) {
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return stop_ || relist_ || peer_closed_ || reconnect_; });
        if (stop_) break;
        // Tested before the other requests, as a closed session can no longer list its tools.
        if (peer_closed_) {
          err = peer_reason_;
          break;
        }
        if (reconnect_) {
          err = "the server ended the session";
          immediate = true;
          break;
        }
        // Cleared before the request, so that a change announced while it runs sets it again and
        // leads to another listing.
        relist_ = false;
        const int asked = relists_asked_;
        // The request may take as long as list_timeout; holding the lock would block calls, views
        // and stop() meanwhile.
        lock.unlock();
        if (auto fresh = list_tools(*s)) {
          {
            std::lock_guard l2(m_);
            tools_ = *fresh;
            fetched_at_ = now_ms();
            manager_.tools_changed();  // before the call that waits for this list is answered
          }
          common::log::info("'" + cfg_.name + "' changed its tools: now " + std::to_string(fresh->size()));
          manager_.save_tools_cache();
        } else {
          common::log::info("'" + cfg_.name + "' tools/list after a change failed: " + fresh.error);
        }
        std::lock_guard l3(m_);
        // Only notices counted before the request are covered: if 2 were asked and a third came
        // during it, this stores 2 and a caller waiting for 3 goes on waiting. It is stored after
        // a failed listing too, so callers do not wait in vain.
        relists_done_ = asked;
        cv_.notify_all();
      }
      // By now the inner lock is released; closing must not happen under it.
      s->close();
      std::lock_guard lock(m_);
      if (session_ == s) session_.reset();
    } else {
      err = std::move(connected.error);
    }
    std::unique_lock lock(m_);
    if (stop_) break;
    // An expired session is not a failure: no count, no delay.
    if (immediate) continue;
    // A round of 30 seconds or more starts the count over at 1, not 0, because its own end is a
    // failure as well.
    quick_failures_ = (Clock::now() - started < 30s) ? quick_failures_ + 1 : 1;
    last_error_ = err;
    status_ = ServerStatus::failed;
    // Never reset, unlike the count above, so wait_ready() can detect that an attempt has ended.
    ++failures_total_;
    common::log::info("'" + cfg_.name + "' failed: " + err);
    if (quick_failures_ >= 5) {
      restart_pending_ = false;
      cv_.notify_all();
      common::log::info("'" + cfg_.name + "' failed 5 times in a row; not restarted until enabled again");
      // The thread stays until stop() so that the failed status and its error remain visible.
      cv_.wait(lock, [&] { return stop_; });
      break;
    }
    restart_pending_ = true;
    cv_.notify_all();
    // Failures 1 to 4 wait 1, 2, 4 and 8 times the base, so 1 to 8 seconds with a base of 1000 ms.
    // The fifth has already given up above.
    auto delay = settings_.restart_base * std::min(60, 1 << (quick_failures_ - 1));
    // A stop cuts the delay short.
    cv_.wait_for(lock, delay, [&] { return stop_; });
    if (stop_) break;
  }
}

}  // namespace vexal::bridge
