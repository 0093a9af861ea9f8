// What a hostile or broken client sends: the backend answers each with a clear error and
// stays up for everyone else.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "backend_fixture.hpp"
#include "common/json_strict.h"

using namespace vexal;
using namespace vexal::test;

namespace {

std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

class HostileTest : public BackendTest {
 protected:
  struct Exchange {
    std::string text;     // everything the server sent
    bool closed = false;  // it closed the connection (rather than the wait running out)
    int status() const { return text.size() < 12 ? 0 : std::atoi(text.c_str() + 9); }
  };
  // Sends `first`, then `second` a moment later on the same connection, and reads until the
  // server closes it or `wait_s` passes in silence.
  Exchange raw(const std::string& first, const std::string& second = "", int wait_s = 10) {
    Exchange ex;
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    timeval tv{wait_s, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd);
      return ex;
    }
    ::send(fd, first.data(), first.size(), MSG_NOSIGNAL);
    if (!second.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      ::send(fd, second.data(), second.size(), MSG_NOSIGNAL);
    }
    char buf[4096];
    while (true) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        ex.closed = n == 0 || errno == ECONNRESET;
        break;
      }
      ex.text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return ex;
  }
  static size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
};

TEST_F(HostileTest, BodiesThatOnceCrashedOrBloatedTheServerAreRefused) {
  auto u = add_user("h@x.test");
  std::string token = token_for(u);
  std::string sid = new_session(token);
  struct Case {
    const char* what;
    std::string path, body;
    bool signed_in;
    int status;
  } cases[] = {
      {"a tool list nested 60,000 deep", "/ide/v1/sessions", R"({"tools":)" + nested(60000) + "}", true, 400},
      {"context nested 60,000 deep", "/ide/v1/sessions/" + sid + "/context", R"({"tools":)" + nested(60000) + "}", true,
       400},
      {"nesting one past the limit", "/ide/v1/sessions", R"({"tools":[)" + nested(json::kMaxDepth - 1) + "]}", true,
       400},
      {"nesting at the limit", "/ide/v1/sessions", R"({"tools":)" + nested(json::kMaxDepth - 1) + "}", true, 201},
      {"a message without its role", "/ide/v1/sessions/" + sid + "/chat", R"({"messages":[{"content":"x"}]})", true,
       400},
      {"a message without its content", "/ide/v1/sessions/" + sid + "/chat", R"({"messages":[{"role":"user"}]})", true,
       400},
      {"a message that is not an object", "/ide/v1/sessions/" + sid + "/chat", R"({"messages":[7]})", true, 400},
      {"a sign-in body of ten million nested lists", "/api/auth/login", nested(10'000'000), false, 413},
      {"a sign-in body past its small limit", "/api/auth/login",
       R"({"email":"h@x.test","password":")" + std::string(100'000, 'p') + "\"}", false, 413},
      {"a sign-in body with a NUL byte after the value", "/api/auth/login",
       std::string(R"({"email":"h@x.test","password":"correct horse battery"})") + '\0' + "junk", false, 400},
  };
  for (const auto& c : cases) {
    auto r = request("POST", c.path, c.body, c.signed_in ? token : "");
    // A 413 may come, and the connection close, before a large body is all sent: the client
    // then sees no answer, which is as good.
    if (!(c.status == 413 && r.status == 0)) {
      EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body.substr(0, 200);
    }
    EXPECT_EQ(request("GET", "/api/health").status, 200) << "after " << c.what;
  }
}

TEST_F(HostileTest, HeaderValuesWithNulBytesAreRefused) {
  auto u = add_user("n@x.test");
  std::string token = token_for(u);
  auto get = [&](const std::string& auth) {
    return raw("GET /ide/v1/quota HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nAuthorization: Bearer " + auth +
               "\r\n\r\n")
        .status();
  };
  EXPECT_EQ(get(token), 200);
  EXPECT_EQ(get(token + std::string(1, '\0') + "junk"), 400);
}

// A request refused before its body is read leaves that body unread: the connection must close
// rather than take the body's bytes for a next request (which would let a page smuggle one).
TEST_F(HostileTest, ARequestRefusedBeforeItsBodyClosesItsConnection) {
  const std::string inner = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  struct Case {
    const char* what;
    std::string head;
    int status;
  } cases[] = {
      {"a sign-in body claimed past its limit",
       "POST /api/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: vexal://localhost\r\n"
       "Content-Type: application/json\r\nContent-Length: 70000\r\n\r\n",
       413},
      {"a header value with a NUL byte",
       std::string("POST /api/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: vexal://localhost\r\nX-A: a") + '\0' +
           "b\r\nContent-Length: " + std::to_string(inner.size()) + "\r\n\r\n",
       400},
  };
  for (const auto& c : cases) {
    auto ex = raw(c.head, inner);
    EXPECT_EQ(ex.status(), c.status) << c.what;
    EXPECT_TRUE(ex.closed) << c.what;
    EXPECT_EQ(count(ex.text, "HTTP/1.1 "), 1u) << c.what << ": the body was answered as a request\n" << ex.text;
    // One CORS header: a browser refuses an answer that names its origin twice.
    EXPECT_EQ(count(ex.text, "Access-Control-Allow-Origin: "), 1u) << c.what << "\n" << ex.text;
  }
}

}  // namespace
