/*
 * Finds where a request's head ends in the received bytes and extracts the fields that decide how
 * the request is framed and whom it comes from. head_length comes first and keeps its progress in
 * the caller's `scanned`; read_head then takes the complete head. A malformed head is reported
 * through `valid` while parsing goes on, so the other fields are filled in even then. address_of
 * stands apart and asks the system for a socket's address.
 */
#include "common/http_connection.h"

#include <netdb.h>

#include <cctype>
#include <cstdlib>

namespace vexal::common::http::detail {

namespace {

// The sizes are compared first because std::equal reads as many characters of `b` as `a` has. The
// casts keep negative chars away from tolower, which is undefined for them.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Also drops a trailing '\r', since lines are cut at '\n' alone.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

// A blank line is a '\n' followed by "\n" or "\r\n". In "GET / HTTP/1.1\r\n\r\n" the first '\n' is
// at 15, so the result is 18. `scanned` counts from the start of `pending` and holds for that one
// head only.
std::size_t head_length(std::string_view pending, std::size_t& scanned) {
  const std::size_t n = pending.size();
  for (std::size_t i = scanned; i < n; ++i) {
    if (pending[i] != '\n') continue;
    // What follows this '\n' has not arrived yet. The next call must start at it again, or a blank
    // line split between two reads would be missed.
    if (i + 1 >= n || (pending[i + 1] == '\r' && i + 2 >= n)) {
      scanned = i;
      return 0;
    }
    if (pending[i + 1] == '\n') return i + 2;
    if (pending[i + 1] == '\r' && pending[i + 2] == '\n') return i + 3;
  }
  scanned = n;
  return 0;
}

Head read_head(std::string_view head) {
  Head h;
  // A NUL or a lone CR cuts a value short in some readers and not in others: the request is
  // not what it seems.
  for (std::size_t i = 0; i < head.size(); ++i)
    if (head[i] == '\0' || (head[i] == '\r' && (i + 1 == head.size() || head[i + 1] != '\n'))) h.valid = false;
  std::size_t eol = head.find('\n');
  std::string_view line = trim(head.substr(0, eol));
  std::size_t sp = line.find(' ');
  h.method = std::string(line.substr(0, sp));
  std::string_view target = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
  // "GET /a?b=1 HTTP/1.1" gives the method "GET" and the path "/a". A line without a space leaves
  // the path empty.
  target = target.substr(0, target.find(' '));
  h.path = std::string(target.substr(0, target.find('?')));
  int lengths = 0;
  for (std::size_t at = eol + 1; at < head.size();) {
    std::size_t end = head.find('\n', at);
    if (end == std::string_view::npos) end = head.size();
    std::string_view l = head.substr(at, end - at);
    at = end + 1;
    std::size_t colon = l.find(':');
    // This also passes over the blank line that ends the head.
    if (colon == std::string_view::npos) continue;
    std::string_view name = l.substr(0, colon), value = trim(l.substr(colon + 1));
    if (equals_ignoring_case(name, "Content-Length")) {
      ++lengths;
      h.has_length = true;
      h.length = 0;
      // Nineteen digits stay below 2^64, so a valid length cannot overflow. For other values the
      // sum may wrap, and `length` means nothing once `valid` is false.
      if (value.empty() || value.size() > 19) h.valid = false;
      for (char c : value) {
        if (c < '0' || c > '9') h.valid = false;
        h.length = h.length * 10 + static_cast<std::uint64_t>(c - '0');
      }
    } else if (equals_ignoring_case(name, "Transfer-Encoding")) {
      h.chunked = true;
    } else if (equals_ignoring_case(name, "Expect")) {
      h.expects_continue = true;
    } else if (equals_ignoring_case(name, "X-Forwarded-For")) {
      // A view, not a copy: the bytes behind `head` must stay in place while the Head is in use.
      h.forwarded_for.push_back(value);
    }
  }
  // Two lengths, or a length beside a transfer coding, can be read two ways: a request hidden
  // in the body would pass for the next one.
  if (lengths > 1 || (lengths == 1 && h.chunked)) h.valid = false;
  return h;
}

void address_of(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len)
                : ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  if (rc != 0) return;
  char host[NI_MAXHOST] = {}, serv[NI_MAXSERV] = {};
  // The numeric flags keep this from waiting on a name lookup. `ip` and `port` are set together,
  // only on success.
  if (::getnameinfo(reinterpret_cast<sockaddr*>(&sa), len, host, sizeof host, serv, sizeof serv,
                    NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
    ip = host;
    port = std::atoi(serv);
  }
}

}  // namespace vexal::common::http::detail
