// The model behind a chat turn: the built-in offline model or an OpenAI-compatible upstream.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config.h"
#include "util.h"

namespace vexal::backend {

struct TurnMessage {
  std::string role, content;
};

// What the session knows about the work, copied when a turn starts.
struct ContextSnapshot {
  std::optional<std::string> project_name, project_path, skills_prompt;
  Json tools = Json::array();
  std::vector<std::pair<std::string, std::string>> files;  // newest first
};

struct TurnInput {
  std::vector<TurnMessage> messages;
  ModelConfig model;
  std::string thinking = "middle";
  ContextSnapshot ctx;
};

class TurnSink {
 public:
  virtual ~TurnSink() = default;
  // Each returns false when the client has gone; the provider then stops.
  virtual bool content(std::string_view text) = 0;
  virtual bool reasoning(std::string_view text) = 0;
  virtual bool cancelled() const = 0;
  // The provider is about to pause: what the sink holds goes to the client now.
  virtual void idle() {}
};

struct Usage {
  int64_t input_tokens = 0, output_tokens = 0;
};

struct TurnResult {
  Usage usage;
  std::optional<std::string> error;  // becomes an "error" event
  bool cut = false;                  // end the body without "done"
};

class ModelProvider {
 public:
  virtual ~ModelProvider() = default;
  virtual TurnResult stream_turn(const TurnInput& in, TurnSink& sink) = 0;
  virtual std::optional<std::string> title(std::string_view first_message) = 0;
  // True when a turn waits on nothing but its own pauses, each shorter than `keepalive_ms`: it
  // then runs on the chat's worker, which writes its events itself. Otherwise it runs on a thread
  // of its own, so the worker can send keep-alives while the model is silent.
  virtual bool runs_on_worker(int /*keepalive_ms*/) const { return false; }
};

inline int64_t estimate_tokens(size_t bytes) { return static_cast<int64_t>((bytes + 3) / 4); }

// The system message that teaches a model the tag grammar, the session's tools and skills.
std::string build_system_prompt(const ContextSnapshot& ctx);
// A short title without a model: the first line, markup removed, at most 6 words and 60 characters.
std::string heuristic_title(std::string_view message);

}  // namespace vexal::backend
