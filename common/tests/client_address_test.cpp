// Addresses in one text each, trusted-proxy ranges, and the client a trusted proxy forwards.
#include "common/client_address.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using vexal::common::http::AddressRanges;
using vexal::common::http::canonical_ip;
using vexal::common::http::client_address;
using vexal::common::http::ip_text;
using vexal::common::http::parse_ip;

namespace {

// A refused text is turned into an empty string, so one comparison covers both outcomes. The pairs
// with and without allow_port show that a port is accepted only on request, and that a colon with
// no number after it is refused even then.
TEST(ClientAddress, OneTextPerAddress) {
  struct Case {
    const char* in;
    bool allow_port;
    const char* out;  // "" = not an address
  } cases[] = {
      {"192.0.2.1", false, "192.0.2.1"},
      {" 192.0.2.1\t", false, "192.0.2.1"},
      {"::FFFF:192.0.2.1", false, "192.0.2.1"},
      {"[::ffff:192.0.2.1]", false, "192.0.2.1"},
      {"2001:DB8:0:0:0:0:0:1", false, "2001:db8::1"},
      {"[2001:db8::1]", false, "2001:db8::1"},
      {"fe80::1%eth0", false, "fe80::1"},
      {"192.0.2.1:8080", false, ""},
      {"192.0.2.1:8080", true, "192.0.2.1"},
      {"[2001:db8::1]:443", true, "2001:db8::1"},
      {"[2001:db8::1]:443", false, ""},
      {"[192.0.2.1]", false, ""},
      {"192.0.2.1:", true, ""},
      {"unknown", true, ""},
      {"_hidden", true, ""},
      {"192.0.2", false, ""},
      {"192.0.2.1.5", false, ""},
      {"256.0.0.1", false, ""},
      {"", false, ""},
      {"2001:db8::1::2", false, ""},
  };
  for (const auto& c : cases) {
    auto a = parse_ip(c.in, c.allow_port);
    EXPECT_EQ(a ? ip_text(*a) : std::string(), c.out) << "\"" << c.in << "\"";
  }
  // canonical_ip goes from text to text, and the IPv4-mapped form comes out as plain IPv4.
  EXPECT_EQ(canonical_ip("::ffff:127.0.0.1"), "127.0.0.1");
}

TEST(ClientAddress, RangesHoldTheirAddressesOnly) {
  auto r = AddressRanges::parse(" 10.0.0.0/8, 127.0.0.1 ,::1, fd00::/8,, 192.0.2.128/25");
  ASSERT_TRUE(r) << r.error;
  struct Case {
    const char* ip;
    bool in;
  } cases[] = {
      {"10.1.2.3", true}, {"11.0.0.1", false},   {"127.0.0.1", true},       {"127.0.0.2", false},
      {"::1", true},      {"::2", false},        {"::ffff:10.9.9.9", true}, {"fd12:3456::1", true},
      {"fe00::1", false}, {"192.0.2.200", true}, {"192.0.2.127", false},    {"not an address", false},
  };
  for (const auto& c : cases) EXPECT_EQ(r->contains(c.ip), c.in) << c.ip;
  // A prefix of 0 takes in every IPv4 address but no IPv6 one: the two families are kept apart.
  auto all_v4 = AddressRanges::parse("0.0.0.0/0");
  ASSERT_TRUE(all_v4);
  EXPECT_TRUE(all_v4->contains("203.0.113.9"));
  EXPECT_FALSE(all_v4->contains("2001:db8::1"));
  // An empty text is a valid list without ranges, not an error.
  EXPECT_TRUE(AddressRanges::parse("")->empty());

  for (const char* bad :
       {"10.0.0.0/33", "10.0.0.0/", "example.com", "10.0.0.0/8x", "::1/129", "10.0.0.0/-1", "192.0.2.1:80"}) {
    auto p = AddressRanges::parse(std::string("127.0.0.1, ") + bad);
    EXPECT_FALSE(p) << bad;
    EXPECT_EQ(p.error, std::string("not an address or address range: ") + bad);
  }
}

TEST(ClientAddress, OnlyATrustedProxyNamesTheClient) {
  auto trusted = *AddressRanges::parse("10.0.0.0/8");
  struct Case {
    const char* what;
    const char* peer;
    // One element for each header, in order of arrival; an element may itself hold several hops
    // parted by commas.
    std::vector<std::string_view> forwarded;
    const char* client;
  } cases[] = {
      {"an untrusted peer's header is not read", "192.0.2.7", {"203.0.113.5"}, "192.0.2.7"},
      {"the proxy names its client", "10.0.0.1", {"203.0.113.5"}, "203.0.113.5"},
      {"the right-most untrusted hop: what the client wrote left of it is not believed",
       "10.0.0.1",
       {"198.51.100.1, 203.0.113.5"},
       "203.0.113.5"},
      {"past a second trusted proxy", "10.0.0.1", {"198.51.100.1, 10.0.0.2"}, "198.51.100.1"},
      {"headers in their order", "10.0.0.1", {"198.51.100.1", "10.0.0.2"}, "198.51.100.1"},
      {"junk left of the client is never reached", "10.0.0.1", {"junk, 203.0.113.5"}, "203.0.113.5"},
      {"junk where the proxy's client should stand: the proxy itself", "10.0.0.1", {"203.0.113.5, junk"}, "10.0.0.1"},
      {"junk past a trusted hop: that hop", "10.0.0.1", {"junk, 10.0.0.2"}, "10.0.0.2"},
      {"every hop trusted: the first", "10.0.0.1", {"10.0.0.3,10.0.0.2"}, "10.0.0.3"},
      {"no header: the proxy", "10.0.0.1", {}, "10.0.0.1"},
      {"an empty header: the proxy", "10.0.0.1", {""}, "10.0.0.1"},
      {"a port beside the address", "10.0.0.1", {"[2001:db8::1]:4711"}, "2001:db8::1"},
      {"the proxy's address written as IPv6", "::ffff:10.0.0.1", {"203.0.113.5"}, "203.0.113.5"},
      {"the client's address in another spelling", "10.0.0.1", {"::FFFF:203.0.113.5"}, "203.0.113.5"},
  };
  for (const auto& c : cases) EXPECT_EQ(client_address(c.peer, c.forwarded, trusted), c.client) << c.what;
  EXPECT_EQ(client_address("10.0.0.1", {"203.0.113.5"}, AddressRanges()), "10.0.0.1") << "no proxy trusted";
}

}  // namespace
