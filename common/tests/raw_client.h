// A test client that sends raw bytes over TCP and reads what comes back: for what an HTTP
// library would never send (ill-framed, slow or half-sent requests).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace vexal::test {

// A client connection that sends raw bytes and reads what comes back.
class Raw {
 public:
  // From `from` when given (another loopback address stands for another machine).
  explicit Raw(int port, const std::string& from = "") {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (!from.empty()) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~Raw() { ::close(fd_); }
  Raw(const Raw&) = delete;

  bool connected() const { return connected_; }
  void send(const std::string& bytes) { (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

  // One whole answer (head and Content-Length body), or "" when none came in `limit`.
  std::string answer(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      std::size_t end = got_.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::size_t length = 0;
        std::size_t at = got_.find("Content-Length: ");
        if (at != std::string::npos && at < end) length = std::stoul(got_.substr(at + 16));
        if (got_.size() >= end + 4 + length) {
          std::string one = got_.substr(0, end + 4 + length);
          got_.erase(0, one.size());
          return one;
        }
      }
      if (!more(until)) return "";
    }
  }

  // The head of the answer that is coming (for a streamed one), left in place; "" when none
  // came within `limit`.
  std::string head(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      std::size_t end = got_.find("\r\n\r\n");
      if (end != std::string::npos) return got_.substr(0, end + 4);
      if (!more(until)) return "";
    }
  }

  // True when `text` is among the bytes received within `limit` (left in place).
  bool received_within(const std::string& text, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (got_.find(text) == std::string::npos)
      if (!more(until)) return false;
    return true;
  }

  // True when the server closes the connection within `limit` (whatever it sent first).
  bool closed_within(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!eof_)
      if (!more(until)) return eof_;
    return true;
  }

 private:
  bool more(std::chrono::steady_clock::time_point until) {
    if (eof_) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    got_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false, eof_ = false;
  std::string got_;
};

}  // namespace vexal::test
