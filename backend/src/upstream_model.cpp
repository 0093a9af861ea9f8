/*
 * Streams a chat turn from a chat completions endpoint into a sink, and asks the same endpoint for
 * conversation titles. In a turn, received bytes go through the event reader to on_event, which
 * passes text to the sink and records usage. The callbacks share flags with stream_turn, which
 * reads them after the request ends to choose the error, if there is one. A title is a separate,
 * non-streamed request that yields none when the answer cannot be used.
 */
#include "upstream_model.h"

#include <httplib.h>

#include "common/json_strict.h"
#include "common/sse.h"
#include "sse.h"

namespace vexal::backend {
namespace {

struct Target {
  std::string origin, path_prefix;
};

Target split_url(const std::string& url) {
  size_t scheme = url.find("://");
  size_t slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  Target t;
  t.origin = url.substr(0, slash);
  t.path_prefix = slash == std::string::npos ? "" : url.substr(slash);
  while (!t.path_prefix.empty() && t.path_prefix.back() == '/') t.path_prefix.pop_back();
  return t;
}

std::unique_ptr<httplib::Client> make_client(const UpstreamSettings& s, const Target& t) {
  auto c = std::make_unique<httplib::Client>(t.origin);
  c->set_connection_timeout(s.connect_timeout_s, 0);
  c->set_read_timeout(s.read_timeout_s, 0);
  c->set_write_timeout(30, 0);
  c->set_bearer_token_auth(s.api_key);
  c->enable_server_certificate_verification(true);
  return c;
}

std::string chat_path(const Target& t) {
  // A base that already ends in /v1 is taken as it is.
  if (t.path_prefix.size() >= 3 && t.path_prefix.compare(t.path_prefix.size() - 3, 3, "/v1") == 0)
    return t.path_prefix + "/chat/completions";
  // An empty prefix gives "/v1/chat/completions", and "/api" gives "/api/v1/chat/completions".
  return t.path_prefix + "/v1/chat/completions";
}

std::string unavailable(int status) {
  return "The model provider is unavailable (status " + std::to_string(status) + ").";
}

}  // namespace

TurnResult UpstreamModel::stream_turn(const TurnInput& in, TurnSink& sink) {
  TurnResult res;
  OrderedJson body;
  body["model"] = in.model.upstream_model.empty() ? in.model.id : in.model.upstream_model;
  OrderedJson msgs = OrderedJson::array();
  msgs.push_back({{"role", "system"}, {"content", build_system_prompt(in.ctx)}});
  size_t in_bytes = 0;
  for (auto& m : in.messages) {
    msgs.push_back({{"role", m.role}, {"content", m.content}});
    in_bytes += m.content.size();
  }
  // Only message text is counted, system prompt included, not the JSON around it. The sum serves
  // the token estimate when the provider reports no usage.
  in_bytes += msgs[0]["content"].get<std::string>().size();
  body["messages"] = msgs;
  body["stream"] = true;
  body["stream_options"] = {{"include_usage", true}};
  if (in.model.reasoning) {
    const std::string& t = in.thinking;
    // Whatever is neither low nor middle becomes high, an empty setting included; max and super
    // differ from it only by the token limit below.
    body["reasoning_effort"] = t == "low" ? "low" : t == "middle" ? "medium" : "high";
    if (t == "max" || t == "super") body["max_tokens"] = 32768;
  }

  Target target = split_url(s_.base_url);
  auto client = make_client(s_, target);
  // The deadline is checked as bytes arrive, so it bounds a stream that keeps sending; the
  // client's read timeout bounds a silent one.
  const int64_t deadline = clock_.now_ms() + int64_t{s_.turn_limit_s} * 1000;
  size_t out_bytes = 0;
  bool usage_seen = false, stopped = false, timed_out = false;
  int status = 0;

  common::sse::Reader reader;
  // Returning false ends the stream. An event that cannot be used returns true, so it is skipped
  // and the turn goes on.
  auto on_event = [&](const common::sse::Event& ev) {
    const std::string& data = ev.data;
    if (data == "[DONE]") return false;
    if (!common::json::within_depth(data)) return true;
    // With exceptions off, malformed JSON gives a discarded value, which the object test below
    // turns away.
    Json j = Json::parse(data, nullptr, false);
    if (!j.is_object()) return true;
    // Usage is read before the choices are checked because the chunk that carries it can have an
    // empty choices array.
    if (j.contains("usage") && j["usage"].is_object()) {
      res.usage.input_tokens = j["usage"].value("prompt_tokens", int64_t{0});
      res.usage.output_tokens = j["usage"].value("completion_tokens", int64_t{0});
      usage_seen = true;
    }
    if (!j.contains("choices") || !j["choices"].is_array() || j["choices"].empty()) return true;
    const Json& choice = j["choices"][0];
    if (!choice.is_object() || !choice.contains("delta") || !choice["delta"].is_object()) return true;
    const Json& d = choice["delta"];
    // Either key may carry the reasoning text. The break after the first non-empty one keeps a
    // chunk that has both from being sent twice.
    for (const char* key : {"reasoning_content", "reasoning"}) {
      if (d.contains(key) && d[key].is_string() && !d[key].get_ref<const std::string&>().empty()) {
        const auto& s = d[key].get_ref<const std::string&>();
        out_bytes += s.size();
        // The flag tells a stop asked for by the sink from a failed request, so no error is
        // reported for it.
        if (!sink.reasoning(s)) return stopped = true, false;
        break;
      }
    }
    if (d.contains("content") && d["content"].is_string() && !d["content"].get_ref<const std::string&>().empty()) {
      const auto& s = d["content"].get_ref<const std::string&>();
      out_bytes += s.size();
      if (!sink.content(s)) return stopped = true, false;
    }
    return true;
  };

  httplib::Headers headers{{"Accept", "text/event-stream"}};
  std::string payload = dump_json(body);
  httplib::Request req;
  req.method = "POST";
  req.path = chat_path(target);
  req.headers = headers;
  req.set_header("Content-Type", "application/json");
  req.body = payload;
  std::string error_body;
  req.response_handler = [&](const httplib::Response& r) {
    // The status is stored before the body arrives, since the receiver below uses it to tell an
    // answer from an error page.
    status = r.status;
    return true;
  };
  req.content_receiver = [&](const char* data, size_t len, uint64_t, uint64_t) {
    // The body of a failed request never reaches the reader, so none of it can be shown as model
    // text.
    if (status < 200 || status >= 300) {
      if (error_body.size() < 4096) error_body.append(data, std::min(len, 4096 - error_body.size()));
      return true;
    }
    if (sink.cancelled()) return stopped = true, false;
    if (clock_.now_ms() > deadline) return timed_out = true, false;
    return reader.feed(std::string_view(data, len), on_event);
  };
  httplib::Response resp;
  httplib::Error err = httplib::Error::Success;
  bool ok = client->send(req, resp, err);
  // This must come before the usage check: events delivered here can still add text or the
  // provider's own counts.
  if (status >= 200 && status < 300) reader.finish(on_event);
  if (!usage_seen) {
    res.usage.input_tokens = estimate_tokens(in_bytes);
    res.usage.output_tokens = estimate_tokens(out_bytes);
  }
  // A stopped or cancelled turn returns first, with its usage but no error, even if the request
  // also failed.
  if (stopped || sink.cancelled()) return res;
  if (timed_out) {
    res.error = "The model took too long to answer.";
  } else if (status != 0 && (status < 200 || status >= 300)) {
    // The provider's own text is not passed on: it can echo parts of the key.
    res.error = unavailable(status);
  } else if (!ok && err != httplib::Error::Canceled && status == 0) {
    res.error = "The model provider could not be reached.";
  }
  return res;
}

std::optional<std::string> UpstreamModel::title(std::string_view first_message) {
  Target target = split_url(s_.base_url);
  auto client = make_client(s_, target);
  // These replace the longer limits set by make_client, so a slow provider holds up a title for
  // less time than a turn.
  client->set_read_timeout(10, 0);
  client->set_connection_timeout(5, 0);
  OrderedJson body;
  body["model"] = s_.title_model;
  body["messages"] = OrderedJson::array(
      {{{"role", "system"},
        {"content",
         "Write a title of at most six words for a conversation that begins with the user's message. "
         "Answer with the title only, without quotes."}},
       {{"role", "user"}, {"content", std::string(first_message)}}});
  body["max_tokens"] = 24;
  auto r = client->Post(chat_path(target), dump_json(body), "application/json");
  if (!r || r->status < 200 || r->status >= 300) return std::nullopt;
  // A body that does not parse gives a discarded value here; at() then throws on it, as it does on
  // a missing field, and the catch returns none.
  Json j = Json::parse(r->body, nullptr, false);
  try {
    // Models may add quotes or a full stop despite the instruction: "Trip to Rome." in double
    // quotes loses the opening quote, then the closing one, then the stop. An answer made only of
    // such marks ends up empty and gives no title.
    std::string t = trim_ascii(j.at("choices").at(0).at("message").at("content").get<std::string>());
    while (!t.empty() && (t.front() == '"' || t.front() == '\'')) t.erase(0, 1);
    while (!t.empty() && (t.back() == '"' || t.back() == '\'' || t.back() == '.')) t.pop_back();
    if (t.empty()) return std::nullopt;
    return heuristic_title(t);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace vexal::backend
