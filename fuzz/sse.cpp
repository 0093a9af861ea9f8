// The SSE reader: the events of a stream do not depend on how its bytes are split into
// reads (a CR at the end of one read and an LF at the start of the next are one line end).
#include "common/sse.h"

#include <string>
#include <vector>

#include "fuzz_support.h"

using namespace vexal;

namespace {

struct Seen {
  std::vector<common::sse::Event> events;
  bool operator==(const Seen& o) const {
    if (events.size() != o.events.size()) return false;
    for (std::size_t i = 0; i < events.size(); ++i)
      if (events[i].event != o.events[i].event || events[i].data != o.events[i].data || events[i].id != o.events[i].id)
        return false;
    return true;
  }
};

// Feeds the stream in reads whose sizes come from `sizes` (cycled), then ends it.
Seen read_in_pieces(std::string_view stream, std::string_view sizes, std::size_t max_line) {
  common::sse::Reader reader(max_line);
  Seen seen;
  auto take = [&](const common::sse::Event& ev) {
    fuzz::expect(!ev.event.empty(), "an event has a name");
    seen.events.push_back(ev);
  };
  std::size_t pos = 0, k = 0;
  while (pos < stream.size()) {
    std::size_t n = sizes.empty() ? stream.size() : 1 + static_cast<unsigned char>(sizes[k++ % sizes.size()]) % 16;
    n = std::min(n, stream.size() - pos);
    if (!reader.feed(stream.substr(pos, n), take)) return seen;
    pos += n;
  }
  reader.finish(take);
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [stream, sizes] = fuzz::split_at_nul(fuzz::text_of(data, size));
  const Seen whole = read_in_pieces(stream, {}, 64u << 20);
  const Seen pieces = read_in_pieces(stream, sizes.empty() ? std::string_view("\x00", 1) : sizes, 64u << 20);
  fuzz::expect(whole == pieces, "the same events however the stream is split");
  // A small line limit: the stream ends early, never past the limit.
  (void)read_in_pieces(stream, sizes, 8);
  // An event handler that stops the reader at the first event.
  common::sse::Reader stopper;
  int count = 0;
  stopper.feed(stream, [&](const common::sse::Event&) { return ++count < 1; });
  stopper.finish([&](const common::sse::Event&) { return ++count < 1; });
  fuzz::expect(count <= 1, "no event after the handler said stop");
  return 0;
}
