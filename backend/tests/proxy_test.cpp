// Behind a reverse proxy (the README suggests one for TLS) every client has the proxy's address.
// With the proxy trusted, the per-address limits count the client it forwards: the sign-in
// limits, and what one address may hold open (1,024 chats at once through the proxy were cut to
// 256). A peer that is not trusted names nobody.
#include <memory>
#include <string>
#include <vector>

#include "backend_fixture.h"
#include "common/tests/raw_client.h"

using namespace vexal;
using namespace vexal::backend;
using namespace vexal::test;

namespace {

constexpr const char* kProxy = "127.0.0.9";

class ProxyTest : public BackendTest {
 protected:
  void configure(Settings& s) override {
    s.trusted_proxies = std::string(kProxy) + ", 10.0.0.0/8";
    s.login_rate_limit = 3;
  }

  // A sign-in sent from `peer`, which forwards for `client` (none: no header).
  int sign_in(const std::string& peer, const std::string& client, const std::string& password) {
    source_address = peer;
    httplib::Headers h;
    if (!client.empty()) h.emplace("X-Forwarded-For", client);
    int status =
        request("POST", "/api/auth/login", Json{{"email", "p@x.test"}, {"password", password}}.dump(), "", h).status;
    source_address.clear();
    return status;
  }
};

TEST_F(ProxyTest, SignInLimitsCountTheForwardedClient) {
  add_user("p@x.test");
  struct Step {
    const char* peer;
    const char* forwarded;
    bool right;
    int status;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  } cases[] = {
      {"one client's wrong passwords lock that client only",
       {{kProxy, "203.0.113.1", false, 401},
        {kProxy, "203.0.113.1", false, 401},
        {kProxy, "203.0.113.1", false, 401},
        {kProxy, "203.0.113.1", true, 429},
        {kProxy, "203.0.113.2", true, 200}}},
      {"a hop of a second trusted proxy is passed over",
       {{kProxy, "203.0.113.1, 10.1.1.1", false, 401},
        {kProxy, "203.0.113.1, 10.1.1.2", false, 401},
        {kProxy, "203.0.113.1", false, 401},
        {kProxy, "198.51.100.7, 203.0.113.1", true, 429}}},
      {"a peer that is not trusted is counted as itself whatever it forwards",
       {{"127.0.0.2", "203.0.113.1", false, 401},
        {"127.0.0.2", "203.0.113.2", false, 401},
        {"127.0.0.2", "203.0.113.3", false, 401},
        {"127.0.0.2", "203.0.113.4", true, 429},
        {kProxy, "203.0.113.4", true, 200}}},
      {"the proxy without a header is counted as itself",
       {{kProxy, "", false, 401},
        {kProxy, "", false, 401},
        {kProxy, "", false, 401},
        {kProxy, "", true, 429},
        {kProxy, "203.0.113.1", true, 200}}},
  };
  for (const auto& c : cases) {
    restart();  // fresh limits; the account stays
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& st = c.steps[i];
      EXPECT_EQ(sign_in(st.peer, st.forwarded, st.right ? kPassword : "wrong"), st.status)
          << c.what << ", step " << i + 1;
    }
  }
}

class ThousandStreamsTest : public ProxyTest {
 protected:
  void configure(Settings& s) override {
    ProxyTest::configure(s);
    s.max_streams = 1024;
    s.offline_slow_ms = 500;  // the answers stay open while the test looks
  }
};

// 1,024 chats at once from the proxy's one address, four per account, each for a client of its own.
TEST_F(ThousandStreamsTest, AllAreServedFromOneTrustedProxy) {
  const std::string body = R"({"messages":[{"role":"user","content":"slow"}]})";
  std::vector<std::pair<std::string, std::string>> accounts;  // token, session
  for (int a = 0; a < 256; ++a) {
    const std::string token = token_for(add_user("s" + std::to_string(a) + "@x.test"));
    accounts.emplace_back(token, new_session(token));
  }
  std::vector<std::unique_ptr<Raw>> chats;
  for (int a = 0; a < 256; ++a) {
    const auto& [token, sid] = accounts[static_cast<size_t>(a)];
    for (int i = 0; i < 4; ++i) {
      chats.push_back(std::make_unique<Raw>(port, kProxy));
      chats.back()->send("POST /ide/v1/sessions/" + sid + "/chat HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer " +
                         token + "\r\nX-Forwarded-For: 203.0." + std::to_string(a) + "." + std::to_string(i + 1) +
                         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\n\r\n" + body);
    }
  }
  int served = 0;
  for (auto& c : chats) served += c->head().rfind("HTTP/1.1 200", 0) == 0;
  EXPECT_EQ(served, 1024);
  EXPECT_EQ(request("GET", "/api/health").status, 200);
}

}  // namespace
