// What a hostile or broken client sends: the backend answers each with a clear error and
// stays up for everyone else.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "backend_fixture.hpp"
#include "common/json_strict.h"

using namespace vexal;
using namespace vexal::test;

namespace {

std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

class HostileTest : public BackendTest {
 protected:
  // Sends raw bytes and returns the status line's code (0 when the connection just closed).
  int raw_status(const std::string& bytes) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd);
      return -1;
    }
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    char buf[64] = {};
    ssize_t n = ::recv(fd, buf, sizeof buf - 1, 0);
    ::close(fd);
    if (n < 12) return 0;
    return std::atoi(buf + 9);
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
    if (!(c.status == 413 && r.status == 0)) EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body.substr(0, 200);
    EXPECT_EQ(request("GET", "/api/health").status, 200) << "after " << c.what;
  }
}

TEST_F(HostileTest, HeaderValuesWithNulBytesAreRefused) {
  auto u = add_user("n@x.test");
  std::string token = token_for(u);
  auto get = [&](const std::string& auth) {
    return raw_status("GET /ide/v1/quota HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nAuthorization: Bearer " +
                      auth + "\r\n\r\n");
  };
  EXPECT_EQ(get(token), 200);
  EXPECT_EQ(get(token + std::string(1, '\0') + "junk"), 400);
}

}  // namespace
