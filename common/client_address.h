// Whose request it is: IP addresses in one text each, ranges of them (the trusted reverse proxies),
// and the client a trusted proxy names in X-Forwarded-For. Behind a proxy every connection comes
// from the proxy; per-address limits must count the client it forwards instead, and only a proxy
// that is trusted may say who that is, since anyone else can write the header.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace vexal::common::http {

struct IpAddress {
  std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first 4
  bool v4 = true;
};

// "192.0.2.1", "2001:db8::1", "[2001:db8::1]"; an IPv4 address written as IPv6 ("::ffff:192.0.2.1")
// is that IPv4 address, and a zone ("%eth0") is dropped. With `allow_port`, also "192.0.2.1:8080"
// and "[2001:db8::1]:8080" (some proxies add the client's port).
std::optional<IpAddress> parse_ip(std::string_view text, bool allow_port = false);
// The one text of an address: dotted IPv4, RFC 5952 IPv6.
std::string ip_text(const IpAddress& a);
// The one text of `text` when it is an address, else "" (so no two spellings count apart).
std::string canonical_ip(std::string_view text);

// Addresses and CIDR ranges: "10.0.0.0/8, 127.0.0.1, ::1, fd00::/8".
class AddressRanges {
 public:
  // Errors name the entry that is not an address or a range.
  static Result<AddressRanges> parse(std::string_view list);
  bool contains(const IpAddress& a) const;
  bool contains(std::string_view ip) const;
  bool empty() const { return ranges_.empty(); }

 private:
  struct Range {
    IpAddress base;
    int prefix = 0;
  };
  std::vector<Range> ranges_;
};

// The client of a request whose connection came from `peer`. From a trusted proxy it is the
// right-most address of the X-Forwarded-For values (`forwarded_for`, in the order the headers
// came) that is not itself a trusted proxy, walking left past trusted ones; a value that is not
// an address stops the walk at the last trusted hop (what is left of it was written by someone
// not trusted). From anyone else the header is not looked at: the client is `peer`. Always one
// text per address (canonical_ip), or `peer` as it is when it is no address.
std::string client_address(std::string_view peer, const std::vector<std::string_view>& forwarded_for,
                           const AddressRanges& trusted);

}  // namespace vexal::common::http
