#include "http_api.h"

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

#include <sodium.h>

#include "builtins.h"
#include "common/encoding.h"
#include "common/http_server.h"
#include "log.h"

namespace vexal::bridge {

namespace {

constexpr size_t kMaxBody = 16 * 1024 * 1024;

void send_json(httplib::Response& res, const Answer& a) {
  res.status = a.status;
  res.set_content(to_text(a.body), "application/json");
}

// Every answer to the page names the revision of the tool list as it stands, so the page learns
// of a change (a server that became ready, a list_changed) from whatever it asked.
constexpr const char* kToolsRevisionHeader = "x-vexal-tools-revision";

std::string revision_of(const Json& tools) {
  unsigned char digest[8];
  const std::string text = to_text(tools);
  crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(text.data()), text.size(), nullptr,
                     0);
  return common::encoding::hex(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Reads (the lists, preflights) have workers of their own: however many calls or server starts
// are running, /tools and /servers answer within the 1.5 to 2 s the page gives them.
common::http::ServerOptions front_options() {
  common::http::ServerOptions o;
  o.lanes = {{"lists", 4}, {"calls and changes", 32}};
  o.lane_of = [](std::string_view method, std::string_view) -> size_t {
    return method == "GET" || method == "OPTIONS" ? 0 : 1;
  };
  o.idle_timeout = std::chrono::seconds(2);
  return o;
}

// DNS rebinding: a page on another site that resolves its name to 127.0.0.1 still sends its
// own host name here.
bool host_is_ours(const httplib::Request& req, int port) {
  std::string host = lower(req.get_header_value("Host"));
  std::string suffix = ":" + std::to_string(port);
  return host == "127.0.0.1" + suffix || host == "localhost" + suffix;
}

// The token may come in either header; each one present must match.
bool token_matches(const httplib::Request& req, const std::string& token) {
  bool any = false, all_match = true;
  if (req.has_header("x-vexal-bridge-token")) {
    any = true;
    all_match = common::secret_equals(req.get_header_value("x-vexal-bridge-token"), token) && all_match;
  }
  if (req.has_header("Authorization")) {
    any = true;
    std::string auth = req.get_header_value("Authorization");
    bool bearer = auth.size() > 7 && lower(auth.substr(0, 7)) == "bearer ";
    all_match = bearer && common::secret_equals(auth.substr(7), token) && all_match;
  }
  return any && all_match;
}

void answer_preflight(httplib::Response& res) {
  res.status = 204;
  res.set_header("Access-Control-Allow-Methods", "GET, POST, PATCH, DELETE, OPTIONS");
  res.set_header("Access-Control-Allow-Headers", "authorization, content-type, x-vexal-bridge-token");
  res.set_header("Access-Control-Max-Age", "600");
}

// The library's own refusals (no route, a body too large while read) in the bridge's JSON shape.
void answer_library_error(const httplib::Request&, httplib::Response& res) {
  if (!res.body.empty()) return;
  std::string text = res.status == 404   ? "Not found"
                     : res.status == 413 ? "The request body is larger than 16 MiB"
                                         : "HTTP " + std::to_string(res.status);
  send_json(res, error_answer(res.status, text));
}

// A route that threw: logged, and a 500 without the exception's text for the page.
void answer_exception(const httplib::Request&, httplib::Response& res, const std::exception_ptr& ep) {
  std::string what = "internal error";
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {}
  common::log::info("request failed: " + what);
  send_json(res, error_answer(500, "Internal error in the bridge"));
}

Answer bad_body() { return error_answer(400, "The request body is not valid JSON"); }

}  // namespace

// Every route of the bridge: method, path, handler. The path arrives decoded, so a server id
// with an encoded "/" is matched whole.
const HttpApi::Route HttpApi::kRoutes[] = {
    {Method::get, "/tools", &HttpApi::tools},
    {Method::get, "/servers", &HttpApi::servers},
    {Method::post, "/servers", &HttpApi::add_server},
    {Method::del, R"(/servers/(.+))", &HttpApi::remove_server},
    {Method::patch, R"(/servers/(.+))", &HttpApi::patch_server},
    {Method::post, "/call", &HttpApi::call},
};

HttpApi::HttpApi(ApiOptions options, ServerManager& manager)
    : options_(std::move(options)),
      manager_(manager),
      server_(std::make_unique<common::http::Server>(front_options())) {
  auto& svr = *server_;
  svr.set_payload_max_length(kMaxBody);
  // Only SO_REUSEADDR: the library's default SO_REUSEPORT would let a second bridge share the
  // port with an old one, and requests would reach either at random.
  svr.set_socket_options([](int sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  svr.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) { return gate(req, res); });
  svr.set_error_handler(answer_library_error);
  svr.set_exception_handler(answer_exception);

  for (const Route& r : kRoutes) {
    auto handler = [this, &r](const httplib::Request& req, httplib::Response& res) {
      Answer a = (this->*r.run)(req);
      // The tool list as it stands once the route is done (the list's own answer is that list).
      res.set_header(kToolsRevisionHeader, r.run == &HttpApi::tools ? revision_of(a.body) : tools_revision());
      send_json(res, a);
    };
    switch (r.method) {
      case Method::get:
        svr.Get(r.pattern, handler);
        break;
      case Method::post:
        svr.Post(r.pattern, handler);
        break;
      case Method::patch:
        svr.Patch(r.pattern, handler);
        break;
      case Method::del:
        svr.Delete(r.pattern, handler);
        break;
    }
  }
}

// Before any route: the host, the origin, the preflight, the token and the body's size.
httplib::Server::HandlerResponse HttpApi::gate(const httplib::Request& req, httplib::Response& res) const {
  using enum httplib::Server::HandlerResponse;
  if (!host_is_ours(req, options_.port)) {
    send_json(res, error_answer(421, "Invalid Host header"));
    return Handled;
  }
  if (req.has_header("Origin")) {
    std::string origin = req.get_header_value("Origin");
    auto& allowed = options_.allowed_origins;
    if (std::find(allowed.begin(), allowed.end(), origin) == allowed.end()) {
      send_json(res, error_answer(403, "Origin not allowed"));
      return Handled;
    }
    // On every answer, errors included, so the page sees the real status.
    res.set_header("Access-Control-Allow-Origin", origin);
    res.set_header("Access-Control-Expose-Headers", kToolsRevisionHeader);
    res.set_header("Vary", "Origin");
  }
  if (req.method == "OPTIONS") {
    answer_preflight(res);
    return Handled;
  }
  if (!token_matches(req, options_.token)) {
    send_json(res, error_answer(401, "Unauthorized"));
    return Handled;
  }
  // Refused before it is read (the connection then closes).
  if (req.get_header_value<uint64_t>("Content-Length") > kMaxBody) {
    send_json(res, error_answer(413, "The request body is larger than 16 MiB"));
    return Handled;
  }
  return Unhandled;
}

std::string HttpApi::tools_revision() {
  // Serialising and hashing the whole list took most of a call's time in the bridge.
  const uint64_t generation = manager_.tools_generation();
  {
    std::lock_guard lock(revision_mutex_);
    if (!revision_.empty() && revision_generation_ == generation) return revision_;
  }
  std::string revision = revision_of(manager_.tools_json(builtin_tools()));
  std::lock_guard lock(revision_mutex_);
  revision_generation_ = generation;
  revision_ = revision;
  return revision;
}

Answer HttpApi::tools(const httplib::Request&) { return Answer{200, manager_.tools_json(builtin_tools())}; }

Answer HttpApi::servers(const httplib::Request&) { return Answer{200, manager_.servers_json()}; }

Answer HttpApi::add_server(const httplib::Request& req) {
  auto j = parse_json_limited(req.body);
  return j ? manager_.add(*j) : bad_body();
}

Answer HttpApi::remove_server(const httplib::Request& req) { return manager_.remove(req.matches[1]); }

Answer HttpApi::patch_server(const httplib::Request& req) {
  auto j = parse_json_limited(req.body);
  return j ? manager_.patch(req.matches[1], *j) : bad_body();
}

// A tool by its exact name on a server, then a built-in, then a server's tool by its bare name.
Answer HttpApi::call(const httplib::Request& req) {
  auto j = parse_json_limited(req.body);
  if (!j) return bad_body();
  if (!j->is_object() || !j->contains("tool") || !(*j)["tool"].is_string() || (*j)["tool"].get<std::string>().empty())
    return error_answer(400, "The body must be {\"tool\": name, \"args\": arguments}");
  std::string tool = (*j)["tool"];
  Json args = j->contains("args") ? std::move((*j)["args"]) : Json::object();
  if (args.is_null()) args = Json::object();
  if (auto a = manager_.call_exact(tool, args)) return std::move(*a);
  if (auto a = call_builtin(tool_family(tool), args)) {
    common::log::info("call " + tool + " (built-in): " + std::to_string(a->status));
    return std::move(*a);
  }
  if (auto a = manager_.call_bare(tool, args)) return std::move(*a);
  if (auto a = manager_.disabled_answer(tool)) return std::move(*a);
  return error_answer(404, "Unknown tool: " + tool);
}

HttpApi::~HttpApi() = default;

bool HttpApi::bind() { return server_->bind_to_port("127.0.0.1", options_.port); }

void HttpApi::listen() { server_->listen_after_bind(); }

void HttpApi::stop() { server_->stop(); }

}  // namespace vexal::bridge
