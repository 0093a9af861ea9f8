// The backend running on a loopback port with a fresh database and a clock the test moves,
// and the requests the tests send it.
#pragma once
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "server.h"
#include "test_support.h"

namespace vexal::test {
using namespace ::vexal::backend;

inline const char* kPassword = "correct horse battery";

struct Reply {
  int status = 0;
  std::string body;
  httplib::Headers headers;
  // Parses without exceptions: a body that is not JSON gives a discarded value, which a test can
  // check with is_discarded().
  Json json() const { return Json::parse(body, nullptr, false); }
  // A missing header and an empty one both give "".
  std::string header(const std::string& k) const {
    auto it = headers.find(k);
    return it == headers.end() ? "" : it->second;
  }
};

struct SseEvent {
  std::string type;
  Json data;
};

// Splits a raw body exactly as the page does: blocks at "\n\n", "event: " and "data: " lines.
inline std::vector<SseEvent> parse_sse(const std::string& raw) {
  std::vector<SseEvent> out;
  size_t pos = 0;
  while (true) {
    size_t end = raw.find("\n\n", pos);
    // Text after the last blank line is an unfinished block and is left out.
    if (end == std::string::npos) break;
    std::string block = raw.substr(pos, end - pos);
    pos = end + 2;
    // A block without an event line keeps the type "message". Several data lines are joined with
    // nothing between them.
    std::string type = "message", data;
    size_t lp = 0;
    // lp may equal the block's size, where substr still gives an empty line and the loop then
    // ends.
    while (lp <= block.size()) {
      size_t nl = block.find('\n', lp);
      std::string line = block.substr(lp, nl == std::string::npos ? std::string::npos : nl - lp);
      if (line.rfind("event: ", 0) == 0)
        type = trim_ascii(line.substr(7));
      else if (line.rfind("data: ", 0) == 0)
        data += line.substr(6);
      if (nl == std::string::npos) break;
      lp = nl + 1;
    }
    // Blocks without data give no event. Data that is not valid JSON still gives one, holding a
    // discarded value, so a test can notice it.
    if (!data.empty()) out.push_back({type, Json::parse(data, nullptr, false)});
  }
  return out;
}

// An answer of the account pages.
struct Page {
  int status = 0;
  std::string body;
  httplib::Headers headers;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

// A browser on the account pages of the server on `port`: keeps the cookies the pages set and sends its forms as a
// browser does.
struct Browser {
  int port = 0;
  std::map<std::string, std::string> cookies;

  // Joins the cookies into one header, such as "a=1; b=2", and adds none while there are no
  // cookies.
  httplib::Headers headers(const httplib::Headers& extra) const {
    httplib::Headers h = extra;
    std::string jar;
    for (auto& [k, v] : cookies) jar += (jar.empty() ? "" : "; ") + k + "=" + v;
    if (!jar.empty()) h.emplace("Cookie", jar);
    return h;
  }
  // Each response passes through here so that the next request carries the cookies it set. A
  // request that got no response gives status 0 and leaves the cookies as they were.
  Page keep(const httplib::Result& r) {
    Page p;
    if (!r) return p;
    p.status = r->status;
    p.body = r->body;
    p.headers = r->headers;
    // Set-Cookie may occur several times in one response, so the whole range is read, not just the
    // first.
    auto [from, to] = r->headers.equal_range("Set-Cookie");
    for (auto it = from; it != to; ++it) {
      const std::string& c = it->second;
      // Attributes after the first semicolon are cut off, and the name ends at the first equals
      // sign: "a=b=c; Path=/" is kept as name a, value b=c.
      const std::string pair = c.substr(0, c.find(';'));
      const std::string name = pair.substr(0, pair.find('=')), value = pair.substr(pair.find('=') + 1);
      // A lifetime of zero is how a server deletes a cookie.
      if (c.find("Max-Age=0") != std::string::npos)
        cookies.erase(name);
      else
        cookies[name] = value;
    }
    return p;
  }
  Page get(const std::string& path) {
    httplib::Client c("127.0.0.1", port);
    return keep(c.Get(path, headers({})));
  }
  // Posts a form with this browser's form token, unless `fields` names one.
  Page post(const std::string& path, httplib::Params fields, const httplib::Headers& extra = {}) {
    // The token is the value of the vexal_form cookie, so a page that sets it has to be fetched
    // first; without it the field is sent empty. A test can pass its own "form" field to send a
    // wrong token.
    if (!fields.count("form")) fields.emplace("form", cookies["vexal_form"]);
    httplib::Client c("127.0.0.1", port);
    return keep(c.Post(path, headers(extra), fields));
  }
};

// Starts a server before each test and destroys it afterwards. Requests go over real loopback
// connections, while users and tokens are made directly through the server's accounts object.
class BackendTest : public ::testing::Test {
 protected:
  void SetUp() override { start(); }
  void TearDown() override { server.reset(); }

  // Overridden by a test class to change settings. It is called last in settings(), so its values
  // win over the defaults there, and it runs again on restart().
  virtual void configure(Settings&) {}

  void start() {
    server = std::make_unique<Server>(settings(), clock);
    port = server->start();
  }
  // The settings every server of a test starts with (a second node takes them too).
  Settings settings() {
    Settings s;
    s.listen_host = "127.0.0.1";
    // Port 0 lets the system pick a free one; start() returns the port that the requests then use.
    s.port = 0;
    s.db_path = home.path() + "/data/backend.db";
    s.fast_password_hash = true;
    s.offline_delay_ms = 0;
    s.offline_slow_ms = 20;
    s.log_requests = false;
    s.threads = 24;
    s.health_interval_s = 3600;
    configure(s);
    return s;
  }
  void restart() {
    // The old server must be gone before the new one is built, since both use the same database
    // file. The data outlives the restart because home does.
    server.reset();
    start();
  }

  // Requests leave from `source_address` (another loopback address stands for another machine).
  httplib::Client client(int to_port = 0) {
    httplib::Client c("127.0.0.1", to_port ? to_port : port);
    // Limits how long a test waits on a silent server to 20 seconds.
    c.set_read_timeout(20, 0);
    if (!source_address.empty()) {
      // The address is copied into the callback, which runs when the client connects, after this
      // function has returned.
      c.set_socket_options([addr = source_address](int sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        // The source port stays 0, so the system picks one for each connection.
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        ::inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
        if (::bind(sock, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
          ADD_FAILURE() << "cannot send from " << addr;
      });
    }
    return c;
  }
  std::string source_address;

  Reply request(const std::string& method, const std::string& path, const std::string& body = "",
                const std::string& token = "", httplib::Headers extra = {}) {
    return request_on(port, method, path, body, token, std::move(extra));
  }
  // The same request to the server on `to_port` (another node).
  Reply request_on(int to_port, const std::string& method, const std::string& path, const std::string& body = "",
                   const std::string& token = "", httplib::Headers extra = {}) {
    auto c = client(to_port);
    // Headers is a multimap: the entries added below stand beside those in extra and do not
    // replace them.
    httplib::Headers h = std::move(extra);
    h.emplace("Origin", "vexal://localhost");
    if (!token.empty()) h.emplace("Authorization", "Bearer " + token);
    // Methods other than GET and OPTIONS are sent as POST, and only those carry the body.
    httplib::Result r = method == "GET"       ? c.Get(path, h)
                        : method == "OPTIONS" ? c.Options(path, h)
                                              : c.Post(path, h, body, "application/json");
    Reply out;
    // No response at all shows as status 0.
    if (!r) return out;
    out.status = r->status;
    out.body = r->body;
    out.headers = r->headers;
    return out;
  }

  User add_user(const std::string& email, const std::string& plan = "free") {
    return server->accounts().create_user(email, "", plan, kPassword).value.value();
  }
  std::string token_for(const User& u) { return server->accounts().issue_token(u.id); }

  std::string new_session(const std::string& token,
                          const std::string& body = R"({"projectName":"p","projectPath":"/p"})") {
    auto r = request("POST", "/ide/v1/sessions", body, token);
    // EXPECT records a failure, with the body as its message, but does not stop the test.
    EXPECT_EQ(r.status, 201) << r.body;
    return r.json()["session"].value("id", "");
  }

  Reply chat(const std::string& token, const std::string& sid, const std::string& prompt, Json extra = Json::object(),
             int to_port = 0) {
    // Fields of extra go into the request body, except "messages", which is replaced by the single
    // user prompt.
    Json body = extra;
    body["messages"] = Json::array({{{"role", "user"}, {"content", prompt}}});
    return request_on(to_port ? to_port : port, "POST", "/ide/v1/sessions/" + sid + "/chat", body.dump(), token,
                      {{"Accept", "text/event-stream"}});
  }

  Json quota(const std::string& token) { return request("GET", "/ide/v1/quota", "", token).json()["quota"]; }

  // Members are destroyed in reverse order, so the server goes before the clock it was given and
  // the directory holding its database.
  test::TempHome home;
  FakeClock clock;
  std::unique_ptr<Server> server;
  int port = 0;
};

}  // namespace vexal::test
