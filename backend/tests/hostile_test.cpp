// What a hostile or broken client sends: the backend answers each with a clear error and
// stays up for everyone else.
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "backend_fixture.h"
#include "common/json_strict.h"
#include "common/tests/raw_client.h"

using namespace vexal;
using namespace vexal::backend;
using namespace vexal::test;
using namespace std::chrono_literals;

namespace {

std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::string repeated(const std::string& part, size_t times) {
  std::string out;
  out.reserve(part.size() * times);
  for (size_t i = 0; i < times; ++i) out += part;
  return out;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

using HostileTest = BackendTest;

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
      {"nesting one past the limit", "/ide/v1/sessions", R"({"tools":[)" + nested(common::json::kMaxDepth - 1) + "]}",
       true, 400},
      {"nesting at the limit", "/ide/v1/sessions", R"({"tools":)" + nested(common::json::kMaxDepth - 1) + "}", true,
       201},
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
      // Each of these once built a document twenty times its size before a limit was checked.
      {"a tool list of 400,000 empty lists", "/ide/v1/sessions/" + sid + "/context",
       R"({"tools":[)" + repeated("[],", 400000) + "[]]}", true, 413},
      {"a tool list past 1 MiB as text", "/ide/v1/sessions/" + sid + "/context",
       R"({"tools":[")" + std::string(1100000, 't') + "\"]}", true, 413},
      {"a chat of 20,000 empty messages", "/ide/v1/sessions/" + sid + "/chat",
       R"({"messages":[)" + repeated("{},", 20000) + "{}]}", true, 413},
      {"a sign-in body of 100 members", "/api/auth/login", "{" + repeated(R"("a":1,)", 100) + R"("b":1})", false, 413},
      {"a new session's body past its 4 MiB", "/ide/v1/sessions",
       R"({"skillsPrompt":")" + std::string(5u << 20, 's') + "\"}", true, 413},
      {"a tool list of 1 MiB as text is taken", "/ide/v1/sessions",
       R"({"tools":[")" + std::string((1u << 20) - 8, 't') + "\"]}", true, 201},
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
    Raw c(port);
    c.send("GET /ide/v1/quota HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + auth + "\r\n\r\n");
    return c.answer().substr(0, 12);
  };
  EXPECT_EQ(get(token), "HTTP/1.1 200");
  EXPECT_EQ(get(token + std::string(1, '\0') + "junk"), "HTTP/1.1 400");
}

// A request refused before its body is read leaves that body unread: the connection must close
// rather than take the body's bytes for a next request (which would let a page smuggle one).
// A body claimed past every limit is refused at once, not read for 30 s first.
TEST_F(HostileTest, ARequestRefusedBeforeItsBodyClosesItsConnection) {
  const std::string inner = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string head = "POST /api/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: vexal://localhost\r\n";
  struct Case {
    const char* what;
    std::string first;
    const char* status;
    size_t cors;  // the backend's answers carry CORS (once: a browser refuses an origin named twice)
  } cases[] = {
      {"a sign-in body past its small limit, sent whole",
       head + "Content-Type: application/json\r\nContent-Length: 70000\r\n\r\n" + std::string(70000, ' '),
       "HTTP/1.1 413", 1},
      {"a body claimed at 1 GiB and never sent",
       "POST /ide/v1/sessions HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: vexal://localhost\r\n"
       "Content-Length: 1073741824\r\n\r\n",
       "HTTP/1.1 413", 1},
      {"a header value with a NUL byte",
       head + "X-A: a" + std::string(1, '\0') + "b\r\nContent-Length: " + std::to_string(inner.size()) + "\r\n\r\n",
       "HTTP/1.1 400", 0},  // refused with the head, before any handler
  };
  for (const auto& c : cases) {
    Raw r(port);
    r.send(c.first);
    std::this_thread::sleep_for(100ms);
    r.send(inner);
    std::string first = r.answer();
    EXPECT_EQ(first.substr(0, 12), c.status) << c.what;
    EXPECT_EQ(count(first, "Access-Control-Allow-Origin: "), c.cors) << c.what << "\n" << first;
    EXPECT_EQ(r.answer(1s), "") << c.what << ": the body was answered as a request";
    EXPECT_TRUE(r.closed_within()) << c.what;
  }
}

// A worker per connection let 64 idle connections, or a few accounts' slow chats, take every
// worker: /api/health then waited 43-74 s. Here two request workers face far more of both.
class FewWorkersTest : public BackendTest {
  void configure(Settings& s) override {
    s.threads = 2;
    s.max_streams = 64;
    s.offline_slow_ms = 400;  // the slow answers stay open while the test looks
  }
};

TEST_F(FewWorkersTest, IdleSlowClientsAndOpenChatsLeaveRoomForShortRequests) {
  std::vector<std::unique_ptr<Raw>> clients;
  for (int i = 0; i < 32; ++i) clients.push_back(std::make_unique<Raw>(port));
  for (int i = 0; i < 16; ++i) {
    clients.push_back(std::make_unique<Raw>(port));
    clients.back()->send("GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
  }
  for (int i = 0; i < 16; ++i) {
    clients.push_back(std::make_unique<Raw>(port));
    clients.back()->send("POST /ide/v1/sessions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5000\r\n\r\n{");
  }
  std::vector<std::unique_ptr<Raw>> chats;
  std::string tok;
  for (int a = 0; a < 8; ++a) {
    tok = token_for(add_user("slow" + std::to_string(a) + "@x.test"));
    std::string sid = new_session(tok);
    std::string body = R"({"messages":[{"role":"user","content":"slow"}]})";
    for (int i = 0; i < 4; ++i) {
      chats.push_back(std::make_unique<Raw>(port));
      chats.back()->send(
          "POST /ide/v1/sessions/" + sid + "/chat HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + tok +
          "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    }
  }
  for (auto& c : chats) ASSERT_EQ(c->head().substr(0, 12), "HTTP/1.1 200") << "every chat streams";
  EXPECT_EQ(request("GET", "/api/health").status, 200);
  EXPECT_EQ(request("GET", "/ide/v1/quota", "", tok).status, 200);
  EXPECT_EQ(request("POST", "/ide/v1/sessions", R"({"projectName":"p"})", tok).status, 201);
}

}  // namespace
