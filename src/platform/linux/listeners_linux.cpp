#include "platform/listeners.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace vexal::ide::platform {
namespace {

constexpr std::string_view kListenState = "0A";

std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

bool hex_value(std::string_view s, std::uint64_t& out) {
  // Sixteen digits fill the 64 bits exactly, so the shift below cannot push a digit out at the
  // top.
  if (s.empty() || s.size() > 16) return false;
  out = 0;
  for (char c : s) {
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                   : -1;
    if (d < 0) return false;
    out = out << 4 | static_cast<std::uint64_t>(d);
  }
  return true;
}

bool decimal_value(std::string_view s, std::uint32_t& out) {
  // Ten digits fit easily in 64 bits, so v cannot wrap in the loop: 4294967296 gets through it and
  // is refused by the range check after it.
  if (s.empty() || s.size() > 10) return false;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v > UINT32_MAX) return false;
  out = static_cast<std::uint32_t>(v);
  return true;
}

// The kernel prints each 32-bit word of the address as the number it is in memory, so the
// bytes come back in network order by storing each number the same way.
bool parse_endpoint(std::string_view text, bool v6, TcpListener& out) {
  const size_t words = v6 ? 4 : 1;
  auto colon = text.find(':');
  // For IPv4, 0100007F:0C7F has its colon at 8 and 13 characters in all; for IPv6 the colon is at
  // 32 and the size is 37.
  if (colon != words * 8 || text.size() != colon + 5) return false;
  for (size_t w = 0; w < words; ++w) {
    std::uint64_t value = 0;
    if (!hex_value(text.substr(w * 8, 8), value)) return false;
    const auto word = static_cast<std::uint32_t>(value);
    // On a little-endian machine the number 0x0100007F lies in memory as 7F 00 00 01, which is
    // 127.0.0.1.
    std::memcpy(out.address.data() + w * 4, &word, 4);
  }
  std::uint64_t port = 0;
  if (!hex_value(text.substr(colon + 1), port)) return false;
  // The port is printed as a plain number, so 0C7F is 3199 without any byte swap.
  out.port = static_cast<std::uint16_t>(port);
  out.v6 = v6;
  return true;
}

bool read_file(const char* path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

}  // namespace

std::vector<TcpListener> parse_socket_table(std::string_view table, bool v6) {
  std::vector<TcpListener> out;
  size_t at = 0;
  while (at < table.size()) {
    size_t end = table.find('\n', at);
    if (end == std::string_view::npos) end = table.size();
    auto fields = fields_of(table.substr(at, end - at));
    // If the last line has no newline, this goes one past the table's size and the loop ends.
    at = end + 1;
    // sl, local address, remote address, state, queues, timer, retransmits, uid, ...
    if (fields.size() < 8 || fields[3] != kListenState) continue;
    TcpListener l;
    if (!parse_endpoint(fields[1], v6, l) || !decimal_value(fields[7], l.uid)) continue;
    out.push_back(l);
  }
  return out;
}

bool receives_loopback(const TcpListener& l, std::uint16_t port) {
  if (l.port != port) return false;
  const auto& a = l.address;
  auto v4_at = [&](size_t i) {
    return (a[i] == 127 && a[i + 1] == 0 && a[i + 2] == 0 && a[i + 3] == 1) ||
           (a[i] == 0 && a[i + 1] == 0 && a[i + 2] == 0 && a[i + 3] == 0);
  };
  if (!l.v6) return v4_at(0);
  const bool zero_prefix = std::all_of(a.begin(), a.begin() + 10, [](std::uint8_t b) { return b == 0; });
  if (!zero_prefix) return false;
  // With these two bytes zero only the unspecified address passes; ::1 fails on its last byte.
  if (a[10] == 0 && a[11] == 0) return std::all_of(a.begin() + 12, a.end(), [](std::uint8_t b) { return b == 0; });
  return a[10] == 0xff && a[11] == 0xff && v4_at(12);
}

std::optional<std::vector<std::uint32_t>> loopback_listener_owners(std::uint16_t port) {
  std::string v4, v6;
  if (!read_file("/proc/net/tcp", v4)) return std::nullopt;
  // Without IPv6 in the kernel there is no second table.
  (void)read_file("/proc/net/tcp6", v6);
  std::vector<std::uint32_t> owners;
  // A user with a matching socket in both tables is listed twice, as owners are not merged.
  for (bool is_v6 : {false, true})
    for (const auto& l : parse_socket_table(is_v6 ? v6 : v4, is_v6))
      if (receives_loopback(l, port)) owners.push_back(l.uid);
  return owners;
}

}  // namespace vexal::ide::platform
