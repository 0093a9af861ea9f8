// The system's socket tables, read to learn who listens on the bridge's port: any text reads
// to listeners of the family asked for, line by line, whatever the lines hold.
#include "fuzz_support.h"
#include "platform/listeners.h"

using namespace vexal;
using namespace vexal::ide;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text_of(data, size);
  for (bool v6 : {false, true}) {
    const auto all = platform::parse_socket_table(input, v6);
    std::size_t lines = 1;
    for (char c : input) lines += c == '\n';
    fuzz::expect(all.size() <= lines, "at most one listener a line");
    for (const auto& l : all) {
      fuzz::expect(l.v6 == v6, "a listener is of the family asked for");
      (void)platform::receives_loopback(l, l.port);
      if (!v6) fuzz::expect(l.address[4] == 0 && l.address[15] == 0, "an IPv4 address fills four bytes");
    }
    // Lines stand alone: the table cut after any line end reads as its two parts do.
    const auto cut = input.find('\n', input.size() / 2);
    if (cut == std::string_view::npos) continue;
    auto first = platform::parse_socket_table(input.substr(0, cut + 1), v6);
    const auto second = platform::parse_socket_table(input.substr(cut + 1), v6);
    first.insert(first.end(), second.begin(), second.end());
    fuzz::expect(first.size() == all.size(), "a cut between lines loses and makes no listener");
    for (std::size_t i = 0; i < all.size(); ++i)
      fuzz::expect(first[i].address == all[i].address && first[i].port == all[i].port && first[i].uid == all[i].uid,
                   "a cut between lines changes no listener");
  }
  return 0;
}
