#include "mcp_session.h"

#include "log.h"

namespace vexal::bridge {

// A pipe write: quick, so done at once.
void Transport::post(const Json& message) {
  if (auto sent = send(message); !sent)
    common::log::info("cannot send " + string_member(message, "method", "an answer") + ": " + sent.error);
}

McpSession::McpSession(std::unique_ptr<Transport> transport) : transport_(std::move(transport)) {}

McpSession::~McpSession() { close(); }

common::Result<void> McpSession::open(std::function<void(const std::string&)> on_closed,
                                      std::function<void()> on_tools_changed) {
  closed_fn_ = std::move(on_closed);
  tools_changed_fn_ = std::move(on_tools_changed);
  return transport_->open([this](Json m) { on_message(std::move(m)); },
                          [this](const std::string& r) { this->on_closed(r); });
}

McpSession::Reply McpSession::request(const std::string& method, Json params, std::chrono::milliseconds timeout,
                                      const std::string& cancel_reason, const std::function<void()>& on_sent) {
  auto p = std::make_shared<Pending>();
  int64_t id;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return Reply{Reply::Kind::NotSent, {}, {}, closed_reason_};
    id = next_id_++;
    pending_[id] = p;
  }
  Json msg = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (!params.is_null()) msg["params"] = std::move(params);
  auto sent = transport_->send(msg);
  // Counted from the handing over, as before: a server slow to read its input holds the write.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  if (on_sent) on_sent();
  if (!sent) {
    std::lock_guard lock(mutex_);
    pending_.erase(id);
    return Reply{Reply::Kind::NotSent, {}, {}, sent.error};
  }
  // The answer read on this thread where the transport lets it; whatever is left (another
  // thread reading, the connection gone) is waited for as any answer.
  transport_->read_until(
      [&] {
        std::lock_guard lock(mutex_);
        return p->done;
      },
      deadline);
  std::unique_lock lock(mutex_);
  if (!cv_.wait_until(lock, deadline, [&] { return p->done; })) {
    pending_.erase(id);
    lock.unlock();
    // Tell the server we gave up, so it can stop the work; neither waits on the server, so the
    // call is answered at its limit however the server behaves.
    transport_->abandon(Json(id));
    if (!cancel_reason.empty())
      transport_->post(Json{{"jsonrpc", "2.0"},
                            {"method", "notifications/cancelled"},
                            {"params", {{"requestId", id}, {"reason", cancel_reason}}}});
    return Reply{Reply::Kind::Timeout, {}, {}, "no answer within the time limit"};
  }
  return std::move(p->reply);
}

void McpSession::notify(const std::string& method, Json params) {
  Json msg = {{"jsonrpc", "2.0"}, {"method", method}};
  if (!params.is_null()) msg["params"] = std::move(params);
  if (auto sent = transport_->send(msg); !sent) common::log::info("cannot send " + method + ": " + sent.error);
}

void McpSession::on_message(Json msg) {
  const bool has_id = msg.contains("id") && !msg["id"].is_null();
  if (msg.contains("method") && msg["method"].is_string()) {
    std::string method = msg["method"];
    if (has_id) {
      // A request from the server. We offer no roots, sampling or elicitation; answering
      // "Method not found" keeps the server from waiting for ever. The answer leaves off this
      // thread, which may be reading the very stream the server waits on.
      Json reply = {{"jsonrpc", "2.0"}, {"id", msg["id"]}};
      if (method == "ping")
        reply["result"] = Json::object();
      else
        reply["error"] = {{"code", -32601}, {"message", "Method not found"}};
      transport_->post(reply);
      return;
    }
    if (method == "notifications/tools/list_changed" && tools_changed_fn_) tools_changed_fn_();
    return;
  }
  if (!has_id || !msg["id"].is_number_integer()) return;
  int64_t id = msg["id"].get<int64_t>();
  std::lock_guard lock(mutex_);
  auto it = pending_.find(id);
  if (it == pending_.end()) return;  // late answer to a call we gave up on
  auto& p = *it->second;
  if (msg.contains("error")) {
    p.reply.kind = Reply::Kind::Error;
    p.reply.error = std::move(msg["error"]);
  } else {
    p.reply.kind = Reply::Kind::Result;
    p.reply.result = msg.contains("result") ? std::move(msg["result"]) : Json::object();
  }
  p.done = true;
  pending_.erase(it);
  cv_.notify_all();
}

void McpSession::on_closed(const std::string& reason) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    closed_reason_ = reason;
    for (auto& [id, p] : pending_) {
      p->reply = Reply{Reply::Kind::Closed, {}, {}, reason};
      p->done = true;
    }
    pending_.clear();
    cv_.notify_all();
  }
  if (closed_fn_) closed_fn_(reason);
}

bool McpSession::is_closed() {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::string McpSession::closed_reason() {
  std::lock_guard lock(mutex_);
  return closed_reason_;
}

void McpSession::close() {
  transport_->close();
  std::lock_guard lock(mutex_);
  if (!closed_) {
    closed_ = true;
    closed_reason_ = "the connection was closed";
  }
  for (auto& [id, p] : pending_) {
    p->reply = Reply{Reply::Kind::Closed, {}, {}, closed_reason_};
    p->done = true;
  }
  pending_.clear();
  cv_.notify_all();
}

}  // namespace vexal::bridge
