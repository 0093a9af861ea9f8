// An OpenAI-compatible chat-completions provider, streamed and relayed as events.
#pragma once
#include "provider.h"

namespace vexal::backend {

struct UpstreamSettings {
  std::string base_url;  // e.g. https://api.example.com (the path /v1/chat/completions is added)
  std::string api_key;   // never logged
  int connect_timeout_s = 10;
  int read_timeout_s = 120;
  int turn_limit_s = 600;
  std::string title_model;
};

class UpstreamModel final : public ModelProvider {
 public:
  UpstreamModel(UpstreamSettings s, const Clock& clock) : s_(std::move(s)), clock_(clock) {}
  TurnResult stream_turn(const TurnInput& in, TurnSink& sink) override;
  std::optional<std::string> title(std::string_view first_message) override;

 private:
  UpstreamSettings s_;
  const Clock& clock_;
};

}  // namespace vexal::backend
