// The chat turn: the model chosen, the quota checked, and the answer streamed as server-sent events.
#include "chat_stream.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <optional>
#include <utility>

#include "common/log.h"
#include "quota.h"
#include "sessions.h"
#include "sse.h"

namespace vexal::backend {

// A chat turn runs on a thread of the turn pool and hands its events to the HTTP worker through
// this queue, so the worker can send keep-alives while the model is silent and notice a client
// that left.
struct StreamChannel final : TurnSink {
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::string> q;
  TurnResult result;      // written by the turn before `finished`
  bool finished = false;  // the turn no longer touches anything but this channel
  std::atomic<bool> gone{false};

  void push(std::string ev) {
    {
      std::lock_guard lk(m);
      q.push_back(std::move(ev));
    }
    cv.notify_one();
  }
  bool content(std::string_view t) override {
    if (gone) return false;
    if (!t.empty()) push(sse_content(t));
    return true;
  }
  bool reasoning(std::string_view t) override {
    if (gone) return false;
    if (!t.empty()) push(sse_reasoning(t));
    return true;
  }
  bool cancelled() const override { return gone; }
};

namespace {

// A turn run on the chat's worker writes its events itself: the first at once, then those the
// model makes without a pause together, in one write when it pauses or ends (or past 16 KiB),
// as each write is a chunk and system calls of its own.
struct HeldWrites final : TurnSink {
  static constexpr size_t kMostHeld = 16384;
  HeldWrites(httplib::DataSink& s, const StreamChannel& c) : sink(s), ch(c) {}
  httplib::DataSink& sink;
  const StreamChannel& ch;  // only its `gone`: set when the server stops
  std::string held;
  bool wrote = false, failed = false;

  bool add(std::string ev) {
    if (cancelled()) return false;
    held += ev;
    return (wrote && held.size() < kMostHeld) || flush();
  }
  // False once the client left or the server stops.
  bool flush() {
    if (cancelled()) return false;
    if (held.empty()) return true;
    wrote = true;
    failed = !sink.write(held.data(), held.size());
    held.clear();
    return !failed;
  }
  bool content(std::string_view t) override { return t.empty() ? !cancelled() : add(sse_content(t)); }
  bool reasoning(std::string_view t) override { return t.empty() ? !cancelled() : add(sse_reasoning(t)); }
  bool cancelled() const override { return failed || ch.gone; }
  void idle() override { flush(); }
};

TurnResult guarded_turn(ModelProvider& provider, const TurnInput& in, TurnSink& sink) {
  TurnResult result;
  try {
    result = provider.stream_turn(in, sink);
  } catch (const std::exception& e) {
    common::log::error(std::string("chat turn failed: ") + e.what());
    result.error = "The model failed to answer.";
  }
  return result;
}

// Runs the turn on a thread of the pool and relays its events to the client, with keep-alives
// while the model is silent; waits for the turn to end. Whether the client took every event,
// and the turn's result; none when the pool no longer runs turns (the server stops).
std::optional<std::pair<bool, TurnResult>> relay_turn(TurnPool& turns, int keepalive_ms, ModelProvider& provider,
                                                      const TurnInput& in, httplib::DataSink& sink,
                                                      const std::shared_ptr<StreamChannel>& ch) {
  const bool running = turns.run([&provider, &in, ch] {
    TurnResult result = guarded_turn(provider, in, *ch);
    // "done" is written by the stream once the turn's usage is recorded.
    if (!ch->gone && result.error) ch->push(sse_error(*result.error));
    {
      std::lock_guard lk(ch->m);
      ch->result = std::move(result);
      ch->finished = true;
    }
    ch->cv.notify_all();
  });
  if (!running) return std::nullopt;
  bool ok = true;
  std::string batch;
  while (true) {
    std::unique_lock lk(ch->m);
    bool woke = ch->cv.wait_for(lk, std::chrono::milliseconds(keepalive_ms),
                                [&] { return !ch->q.empty() || ch->finished || ch->gone; });
    if (!woke) {
      lk.unlock();
      if (!sink.write(kSseKeepAlive.data(), kSseKeepAlive.size())) ok = false;
    } else {
      // What came meanwhile goes out in one write (each write is a chunk and system calls).
      batch.clear();
      for (auto& ev : ch->q) batch += ev;
      ch->q.clear();
      bool fin = ch->finished;
      lk.unlock();
      if (!batch.empty() && !sink.write(batch.data(), batch.size())) ok = false;
      if (fin && ok) {
        std::lock_guard lk2(ch->m);
        if (ch->q.empty()) break;
        continue;
      }
    }
    if (!ok || ch->gone) {
      ch->gone = true;  // the client left (or the server stops): the model stops at its next step
      ok = false;
      break;
    }
  }
  // The turn uses `in` and `provider` until it ends: wait for it (a client that left stops it
  // at its next step).
  std::unique_lock lk(ch->m);
  ch->cv.wait(lk, [&] { return ch->finished; });
  return std::pair<bool, TurnResult>{ok, std::move(ch->result)};
}

constexpr size_t kMaxMessages = 2000;
// Each message is an object of two members (five values with their names), and a few members
// beside the list.
const BodyLimits kChatBody{5 * kMaxMessages + 64, {}};
const std::vector<std::string> kFallbackModelIds = {"tevo-1.5", "tevo-2.0", "tevo-1.0"};

// A turn's id begins with the time it ended (16 hex digits of microseconds), so turns counted one
// after another go in at the end of the counted turns' index: with random ids each turn of a
// group dirtied a page of its own there, written out at the commit every other turn waits for.
std::string new_turn_id() {
  const auto us =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch());
  char at[17];
  std::snprintf(at, sizeof at, "%016llx", static_cast<unsigned long long>(us.count()));
  return at + base64url(random_bytes(12));
}

}  // namespace

ChatStreams::ChatStreams(Store& store, Accounts& accounts, const Clock& clock, const std::vector<ModelConfig>& models,
                         ModelProvider& offline, ModelProvider* upstream, Limits limits)
    : store_(store),
      accounts_(accounts),
      clock_(clock),
      models_(models),
      offline_(offline),
      upstream_(upstream),
      limits_(limits),
      usage_(store),
      slots_(store, clock, limits.max_streams, limits.max_streams_per_user) {}

const ModelConfig* ChatStreams::find_model(const std::string& id) const {
  for (auto& m : models_) {
    if (m.id == id) return &m;
    for (auto& a : m.aliases)
      if (a == id) return &m;
  }
  return nullptr;
}

const ModelConfig* ChatStreams::default_model() const {
  for (auto& m : models_)
    if (!m.maintenance) return &m;
  return &models_.front();
}

ModelProvider& ChatStreams::provider_for(const ModelConfig& m) {
  if (m.provider == "upstream" && upstream_) return *upstream_;
  return offline_;
}

Answer ChatStreams::chat(const Request& req, Response& res) {
  // What the turn needs from the database, read at once, with the account's stream slot when this
  // node knows the token (one round trip on PostgreSQL). A slot taken with the reads is let go of
  // unless the stream starts with it.
  const std::string bearer = bearer_of(req), id = req.matches[1];
  std::optional<std::string> early;
  TurnReads reads =
      slots_.read_and_take(Accounts::token_hash(bearer), IdeSessions::session_id_form(id) ? id : "", early);
  struct Unused {
    StreamSlots& slots;
    std::optional<std::string>& slot;
    ~Unused() {
      if (slot) slots.release(*slot);
    }
  } unused{slots_, early};
  auto u = accounts_.accept(bearer, reads.who);
  if (!u) return Answer::fail(kSessionExpired, common::ErrorKind::unauthorized);
  auto& rec = reads.session;
  if (!rec || rec->user_id != u->id) return Answer::fail(IdeSessions::kNoSuchSession, common::ErrorKind::not_found);
  auto read = json_body(req, kChatBody);
  if (!read && read.kind == common::ErrorKind::too_large)
    return Answer::fail("The conversation is too large.", common::ErrorKind::too_large);
  if (!read || !read->is_object()) return Answer::fail(kNotJsonObject, common::ErrorKind::invalid);
  Json& b = *read;
  if (!b.contains("messages") || !b["messages"].is_array())
    return Answer::fail("messages must be a list of {role, content}.", common::ErrorKind::invalid);
  if (b["messages"].size() > kMaxMessages)
    return Answer::fail("The conversation has too many messages.", common::ErrorKind::invalid);
  TurnInput in;
  for (Json& m : b["messages"]) {
    const Json* role = member(m, "role");
    const Json* content = member(m, "content");
    if (!role || !content || !role->is_string() || !content->is_string() || (*role != "user" && *role != "assistant"))
      return Answer::fail("messages must be a list of {role, content} with role user or assistant.",
                          common::ErrorKind::invalid);
    // The texts move into the turn rather than being copied: they can be most of a large body.
    in.messages.push_back({role->get<std::string>(), std::move(m["content"].get_ref<std::string&>())});
  }
  const ModelConfig* model = nullptr;
  if (!b.contains("model") || b["model"].is_null() ||
      (b["model"].is_string() && b["model"].get<std::string>().empty())) {
    model = default_model();
  } else if (!b["model"].is_string()) {
    return Answer::fail("model must be a string.", common::ErrorKind::invalid);
  } else {
    std::string id = b["model"].get<std::string>();
    model = find_model(id);
    // A page that could not load the model list sends one of its built-in ids.
    if (!model && std::find(kFallbackModelIds.begin(), kFallbackModelIds.end(), id) != kFallbackModelIds.end())
      model = default_model();
    if (!model) return Answer::fail("Unknown model: " + id, common::ErrorKind::invalid);
  }
  if (model->maintenance)
    return Answer::fail(model->display_name + " is under maintenance. Choose another model.",
                        common::ErrorKind::unavailable);
  in.model = *model;
  std::string level =
      b.contains("thinkingLevel") && b["thinkingLevel"].is_string() ? b["thinkingLevel"].get<std::string>() : "";
  in.thinking =
      level == "low" || level == "middle" || level == "high" || level == "max" || level == "super" ? level : "middle";

  int64_t now = clock_.now();
  if (auto quota = within_quota(*u, now, reads.five_hour, reads.week); !quota) return Answer::fail(quota);
  auto slot = early ? std::exchange(early, std::nullopt) : slots_.take(u->id);
  if (!slot) return Answer::fail("Too many chats are running at once.", common::ErrorKind::rate_limited);

  in.ctx.project_name = rec->project_name;
  in.ctx.project_path = rec->project_path;
  in.ctx.skills_prompt = rec->skills_prompt;
  in.ctx.tools = Json::parse(rec->tools_json, nullptr, false);
  if (!in.ctx.tools.is_array()) in.ctx.tools = Json::array();
  in.ctx.files = std::move(reads.files);

  ModelProvider* provider = &provider_for(*model);
  int64_t user_id = u->id;
  auto input = std::make_shared<TurnInput>(std::move(in));
  res.set_header("Cache-Control", "no-cache");
  res.set_header("X-Accel-Buffering", "no");
  res.status = 200;
  res.set_chunked_content_provider(
      "text/event-stream",
      [this, provider, input, user_id, now, slot = *slot](size_t, httplib::DataSink& sink) {
        run_turn(*provider, *input, user_id, now, slot, sink);
        return true;
      },
      [this, slot = *slot](bool) { slots_.release(slot); });
  return Answer::ok();
}

void ChatStreams::run_turn(ModelProvider& provider, const TurnInput& in, int64_t user_id, int64_t started,
                           const std::string& slot, httplib::DataSink& sink) {
  auto ch = std::make_shared<StreamChannel>();
  {
    std::lock_guard lk(streams_m_);
    if (shutting_down_) return;
    std::erase_if(channels_, [](auto& w) { return w.expired(); });
    channels_.push_back(ch);
  }
  TurnResult result;
  bool ok = true;
  if (provider.runs_on_worker(limits_.keepalive_ms)) {
    // No thread of its own and no queue: the turn never leaves the worker silent for long.
    HeldWrites w(sink, *ch);
    result = guarded_turn(provider, in, w);
    if (!ch->gone && result.error) w.add(sse_error(*result.error));
    ok = w.flush();
  } else {
    auto relayed = relay_turn(turns_, limits_.keepalive_ms, provider, in, sink, ch);
    if (!relayed) return;  // the server stops
    ok = relayed->first;
    result = std::move(relayed->second);
  }
  // Counted before the body ends, so a quota read right after the stream already shows it. A
  // database that is down takes it later (the backlog), and the stream ends with an error
  // rather than "done", so the page does not go on as if all were well.
  int64_t tokens = result.usage.input_tokens + result.usage.output_tokens;
  std::string last = !result.error && !result.cut ? sse_done() : "";
  if (tokens > 0) {
    try {
      if (!usage_.record({new_turn_id(), user_id, tokens, started, kFiveHours, week_start_monday_utc(started), slot}))
        last = sse_error(kDatabaseUnavailable);
    } catch (const std::exception& e) {
      common::log::error(std::string("the usage of a turn could not be recorded: ") + e.what());
      last = sse_error("Internal server error.");
    }
  }
  if (ok && !last.empty() && !sink.write(last.data(), last.size())) ok = false;
  if (ok) sink.done();
}

void ChatStreams::end_open_streams() {
  std::lock_guard lk(streams_m_);
  shutting_down_ = true;
  for (auto& w : channels_)
    if (auto ch = w.lock()) {
      ch->gone = true;
      ch->cv.notify_all();
    }
}

void ChatStreams::stop() {
  turns_.stop();
  usage_.stop();
  slots_.stop();
}

}  // namespace vexal::backend
