// The reading of trusted-proxy ranges and of X-Forwarded-For: the input is a range list, a peer
// and header values, split at NUL bytes. The client is always one address text, the peer's own
// unless the peer is trusted, and otherwise one of the forwarded hops.
#include <string>
#include <string_view>
#include <vector>

#include "common/client_address.h"
#include "fuzz_support.h"

using namespace vexal;

// Splits the input into parts and tries each as an address, checking that its text form is stable
// and that range membership agrees for both forms. Then one client is chosen from peer, headers
// and ranges. The checks on it narrow step by step, each early return settling one kind of peer.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> parts;
  for (std::size_t at = 0;;) {
    // An input without a NUL still gives one part, so parts[0] exists even when the input is
    // empty; "a\0" gives two, the second empty.
    std::size_t nul = in.find('\0', at);
    parts.push_back(in.substr(at, nul == std::string_view::npos ? std::string_view::npos : nul - at));
    if (nul == std::string_view::npos) break;
    at = nul + 1;
  }
  auto ranges = common::http::AddressRanges::parse(parts[0]);
  // A refused list is replaced by a fixed one, so ranges holds a value wherever it is dereferenced
  // below.
  if (!ranges) {
    fuzz::expect(ranges.error.rfind("not an address or address range: ", 0) == 0, "a range error names the entry");
    ranges = common::http::AddressRanges::parse("10.0.0.0/8, ::1");
  }
  const std::string_view peer = parts.size() > 1 ? parts[1] : "10.0.0.1";
  // With fewer than three parts both iterators are the end, which gives no headers instead of
  // stepping past it.
  std::vector<std::string_view> forwarded(parts.size() > 2 ? parts.begin() + 2 : parts.end(), parts.end());

  for (std::string_view p : parts) {
    for (bool port : {false, true}) {
      auto a = common::http::parse_ip(p, port);
      if (!a) continue;
      const std::string text = common::http::ip_text(*a);
      auto again = common::http::parse_ip(text);
      fuzz::expect(again && common::http::ip_text(*again) == text, "an address's text reads back as itself");
      fuzz::expect(ranges->contains(*a) == ranges->contains(text), "a range holds an address in any spelling");
    }
  }

  const std::string client = common::http::client_address(peer, forwarded, *ranges);
  const std::string own = common::http::canonical_ip(peer);
  if (own.empty()) {
    fuzz::expect(client == peer, "a peer that is no address stays as it is");
    return 0;
  }
  fuzz::expect(common::http::canonical_ip(client) == client, "the client is one address text");
  if (!ranges->contains(own)) {
    fuzz::expect(client == own, "an untrusted peer's header is not read");
    return 0;
  }
  if (client == own) return 0;
  bool named = false;
  for (std::string_view header : forwarded) {
    for (std::size_t at = 0;;) {
      std::size_t comma = header.find(',', at);
      auto hop = common::http::parse_ip(
          header.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at), true);
      // Compared as canonical text, the form the client is in, because a header may spell the same
      // address differently.
      if (hop && common::http::ip_text(*hop) == client) named = true;
      if (comma == std::string_view::npos) break;
      at = comma + 1;
    }
  }
  fuzz::expect(named, "a forwarded client is one of the hops");
  return 0;
}
