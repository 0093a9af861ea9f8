// The offline model's reading of a conversation: its commands, tool results it summarises
// and the approval tags it answers, from any message text.
#include "fuzz_support.h"
#include "offline_model.hpp"

using namespace vexal;
using namespace vexal::backend;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Messages are separated by NUL bytes; the last is the user's, the one before the
  // assistant's, and so on back.
  TurnInput in;
  in.model.id = "tevo-1.5";
  std::string_view rest = fuzz::text_of(data, size);
  for (int i = 0; i < 16; ++i) {
    const bool last = rest.find('\0') == std::string_view::npos;
    auto [message, after] = fuzz::split_at_nul(rest);
    in.messages.push_back({"", std::string(message)});
    if (last) break;
    rest = after;
  }
  const std::size_t n = in.messages.size();
  for (std::size_t i = 0; i < n; ++i) in.messages[i].role = (n - 1 - i) % 2 == 0 ? "user" : "assistant";
  OfflineAnswer a = OfflineModel::answer(in);
  fuzz::expect(a.end != OfflineAnswer::End::Error || !a.error.empty(), "an error answer says why");
  return 0;
}
