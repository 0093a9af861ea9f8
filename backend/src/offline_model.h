// The built-in model used when no provider is configured: deterministic, honest about being offline,
// and able to drive the whole agent loop by emitting tool-call and approval tags.
#pragma once
#include <algorithm>
#include "provider.h"

namespace vexal::backend {

struct OfflineAnswer {
  std::string reasoning;  // empty: no reasoning event
  std::string text;
  enum class End { Done, Error, Cut } end = End::Done;
  std::string error;
  bool slow = false;  // the text goes out in 60 timed chunks
};

class OfflineModel final : public ModelProvider {
 public:
  OfflineModel(const Clock& clock, int delay_ms, int slow_ms) : clock_(clock), delay_ms_(delay_ms), slow_ms_(slow_ms) {}
  TurnResult stream_turn(const TurnInput& in, TurnSink& sink) override;
  std::optional<std::string> title(std::string_view) override { return std::nullopt; }
  // Its answers are made in memory; it waits only for its pauses.
  bool runs_on_worker(int keepalive_ms) const override { return std::max(delay_ms_, slow_ms_) < keepalive_ms; }

  static OfflineAnswer answer(const TurnInput& in);

 private:
  const Clock& clock_;
  int delay_ms_, slow_ms_;
};

}  // namespace vexal::backend
