/*
 * Turns address text into raw bytes, so that comparing addresses and testing ranges depend on bits
 * and not on spelling. Text from a peer, a header or a range list goes through parse_ip, and
 * ip_text writes the bytes back in one form. AddressRanges::parse builds a list of prefixes, which
 * contains then searches. client_address joins these: it walks the forwarded hops from the nearest
 * one outwards and stops at the first that the ranges do not cover.
 */
#include "common/client_address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace vexal::common::http {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Checks the shape of a port, one to five digits. Its value is not used: parse_ip drops the port
// once it has this shape.
bool all_digits(std::string_view s) {
  return !s.empty() && s.size() <= 5 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

// Peels off brackets, port and zone by position, then leaves the strict check of what remains to
// inet_pton.
std::optional<IpAddress> parse_ip(std::string_view text, bool allow_port) {
  text = trim(text);
  if (text.empty() || text.size() > 64) return std::nullopt;
  if (text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = text.substr(close + 1);
    // After the bracket may come nothing, or a port when allowed: "[::1]:443" has `close` 4 and
    // `rest` ":443", and leaves "::1".
    if (!rest.empty() && !(allow_port && rest.front() == ':' && all_digits(rest.substr(1)))) return std::nullopt;
    text = text.substr(1, close - 1);
    if (text.find(':') == std::string_view::npos) return std::nullopt;  // brackets hold IPv6 only
  } else if (const std::size_t colon = text.find(':');
             colon != std::string_view::npos && text.find(':', colon + 1) == std::string_view::npos) {
    // One colon: an IPv4 address and a port.
    if (!allow_port || !all_digits(text.substr(colon + 1))) return std::nullopt;
    text = text.substr(0, colon);
  }
  if (const std::size_t zone = text.find('%');
      zone != std::string_view::npos && text.find(':') != std::string_view::npos)
    text = text.substr(0, zone);
  // inet_pton needs a terminating NUL, which a view into a longer header does not have.
  const std::string s(text);
  IpAddress a;
  if (s.find(':') == std::string::npos) {
    in_addr v4{};
    if (::inet_pton(AF_INET, s.c_str(), &v4) != 1) return std::nullopt;
    std::memcpy(a.bytes.data(), &v4, 4);
    return a;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, s.c_str(), &v6) != 1) return std::nullopt;
  if (std::memcmp(&v6, kMappedPrefix, sizeof kMappedPrefix) == 0) {
    std::memcpy(a.bytes.data(), reinterpret_cast<const std::uint8_t*>(&v6) + 12, 4);
    return a;
  }
  std::memcpy(a.bytes.data(), &v6, 16);
  a.v4 = false;
  return a;
}

std::string ip_text(const IpAddress& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(a.v4 ? AF_INET : AF_INET6, a.bytes.data(), buf, sizeof buf);
  return buf;
}

std::string canonical_ip(std::string_view text) {
  auto a = parse_ip(text);
  return a ? ip_text(*a) : std::string();
}

Result<AddressRanges> AddressRanges::parse(std::string_view list) {
  AddressRanges out;
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    std::string_view entry = trim(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry.empty()) continue;
    Range r;
    std::string_view address = entry;
    const std::size_t slash = entry.find('/');
    if (slash != std::string_view::npos) address = entry.substr(0, slash);
    auto a = parse_ip(address);
    if (!a) return Result<AddressRanges>::fail("not an address or address range: " + std::string(entry));
    r.base = *a;
    const int bits = a->v4 ? 32 : 128;
    // Without a slash the prefix is the full width, so the range holds that one address.
    r.prefix = bits;
    if (slash != std::string_view::npos) {
      std::string_view p = entry.substr(slash + 1);
      // The length is checked before stoi, which would throw on a number too large for an int. The
      // upper bound keeps contains within the address bytes.
      if (p.empty() || p.size() > 3 || !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
          std::stoi(std::string(p)) > bits)
        return Result<AddressRanges>::fail("not an address or address range: " + std::string(entry));
      r.prefix = std::stoi(std::string(p));
    }
    out.ranges_.push_back(r);
  }
  return Result<AddressRanges>::ok(std::move(out));
}

bool AddressRanges::contains(const IpAddress& a) const {
  for (const auto& r : ranges_) {
    if (r.base.v4 != a.v4) continue;
    const int whole = r.prefix / 8, rest = r.prefix % 8;
    if (std::memcmp(r.base.bytes.data(), a.bytes.data(), static_cast<std::size_t>(whole)) != 0) continue;
    // With a prefix of 128, `whole` is 16, one past the last byte, so the next byte is read only
    // when bits remain.
    if (rest != 0) {
      const auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
      if ((r.base.bytes[static_cast<std::size_t>(whole)] & mask) != (a.bytes[static_cast<std::size_t>(whole)] & mask))
        continue;
    }
    return true;
  }
  return false;
}

bool AddressRanges::contains(std::string_view ip) const {
  auto a = parse_ip(ip);
  return a && contains(*a);
}

std::string client_address(std::string_view peer, const std::vector<std::string_view>& forwarded_for,
                           const AddressRanges& trusted) {
  auto from = parse_ip(peer);
  if (!from) return std::string(peer);
  std::string client = ip_text(*from);
  if (trusted.empty() || !trusted.contains(*from)) return client;
  for (auto header = forwarded_for.rbegin(); header != forwarded_for.rend(); ++header) {
    std::string_view list = *header;
    while (true) {
      const std::size_t comma = list.rfind(',');
      std::string_view hop = comma == std::string_view::npos ? list : list.substr(comma + 1);
      auto a = parse_ip(hop, true);
      if (!a) return client;  // not an address: what stands left of it cannot be trusted
      client = ip_text(*a);
      if (!trusted.contains(*a)) return client;
      if (comma == std::string_view::npos) break;
      list = list.substr(0, comma);
    }
  }
  return client;  // every hop trusted: the first one
}

}  // namespace vexal::common::http
