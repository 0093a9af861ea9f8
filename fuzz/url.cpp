// The URL parser: what it accepts has a lower-case scheme, a host with no ':' (except inside
// an IPv6 address) or '[', a path from "/"; its origin reads back as the same address.
#include "common/url.h"

#include "fuzz_support.h"

using namespace vexal;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [text, ref] = fuzz::split_at_nul(fuzz::text_of(data, size));
  auto u = common::url::parse(text);
  if (!u) {
    fuzz::expect(!u.error.empty(), "a refusal has an error text");
    return 0;
  }
  for (char c : u->scheme) fuzz::expect(!(c >= 'A' && c <= 'Z'), "the scheme is lower case");
  fuzz::expect(!u->host.empty(), "an accepted URL has a host");
  fuzz::expect(u->host.find_first_of("[]/\\ \t\r\n@") == std::string::npos, "the host holds no delimiter");
  const bool ipv6 = u->host.find(':') != std::string::npos;
  fuzz::expect(!u->path_query.empty() && u->path_query[0] == '/', "the path starts with /");
  fuzz::expect(u->effective_port() > 0 && u->effective_port() < 65536, "the port is a port");
  auto origin = common::url::parse(u->origin());
  fuzz::expect(bool(origin), "the origin is a URL");
  fuzz::expect(
      origin->scheme == u->scheme && origin->host == u->host && origin->effective_port() == u->effective_port(),
      "the origin names the same server");
  fuzz::expect(!ipv6 || u->origin().find('[') != std::string::npos, "an IPv6 host keeps its brackets");
  (void)u->path();
  (void)common::url::resolve(*u, ref);
  return 0;
}
