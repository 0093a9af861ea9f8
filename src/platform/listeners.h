// Who listens on a loopback TCP port. The page's bridge token goes only to a listener of the
// user's own: another local user who takes 127.0.0.1:3199 first would otherwise receive the
// token, the tool calls and their arguments, and put its tool descriptions into the prompt.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace vexal::ide::platform {

struct TcpListener {
  std::array<std::uint8_t, 16> address{};  // network order; an IPv4 address in the first four bytes
  bool v6 = false;
  std::uint16_t port = 0;
  std::uint32_t uid = 0;
};

// The listening sockets of one socket table in the Linux form (/proc/net/tcp, /proc/net/tcp6);
// other sockets, the heading and lines that do not parse are left out.
std::vector<TcpListener> parse_socket_table(std::string_view table, bool v6);

// Whether a connection to 127.0.0.1:`port` can land on `listener`: one bound to that address
// or to any address, in IPv4 or in IPv6 (unspecified or IPv4-mapped).
bool receives_loopback(const TcpListener& listener, std::uint16_t port);

// The owners (user ids) of the sockets where a connection to 127.0.0.1:`port` can land; empty
// when none listens. Nothing when the system's table cannot be read.
std::optional<std::vector<std::uint32_t>> loopback_listener_owners(std::uint16_t port);

}  // namespace vexal::ide::platform
