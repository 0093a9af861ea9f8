// The HTTP service: the route table, CORS, start and stop. The handlers live in the classes beside
// it: signin.h, account_pages.h, sessions.h and chat_stream.h.
#include "server.h"

#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "common/log.h"
#include "offline_model.h"
#include "server_impl.h"
#include "upstream_model.h"

namespace vexal::backend {

namespace {

bool is_chat_stream(std::string_view method, std::string_view path) {
  constexpr std::string_view kPrefix = "/ide/v1/sessions/", kSuffix = "/chat";
  if (method != "POST" || !path.starts_with(kPrefix) || !path.ends_with(kSuffix)) return false;
  std::string_view id = path.substr(kPrefix.size(), path.size() - kPrefix.size() - kSuffix.size());
  return !id.empty() && id.find('/') == std::string_view::npos;
}

// Chat streams have a lane of their own, so however many run, short requests find a worker.
common::http::ServerOptions front_options(const Settings& s) {
  common::http::ServerOptions o;
  o.lanes = {{"requests", static_cast<size_t>(s.threads)}, {"chat streams", static_cast<size_t>(s.max_streams)}};
  o.lane_of = [](std::string_view method, std::string_view path) -> size_t {
    return is_chat_stream(method, path) ? 1 : 0;
  };
  o.body_limit = [](std::string_view, std::string_view path) { return body_limit(path); };
  o.max_connections = static_cast<size_t>(s.max_connections);
  o.max_connections_per_address = static_cast<size_t>(s.max_connections_per_address);
  o.max_memory = static_cast<size_t>(s.max_request_memory_mib) << 20;
  o.max_memory_per_address = static_cast<size_t>(s.max_request_memory_per_address_mib) << 20;
  auto proxies = common::http::AddressRanges::parse(s.trusted_proxies);
  if (!proxies) throw std::invalid_argument("--trusted-proxies: " + proxies.error);
  o.trusted_proxies = std::move(*proxies);
  return o;
}

Settings finished(Settings s) {
  finish_settings(s);
  return s;
}

// A JSON API's route: the handler writes its answer or fails, and a failure is answered in the
// dialect of `api` by the one map of kinds to statuses (answer_error).
template <class Handler>
auto answered(Api api, Handler handler) {
  return [api, handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
    if (Answer a = handler(req, res); !a) answer_error(res, api, a);
  };
}

}  // namespace

Server::Impl::Impl(Settings st, const Clock& c)
    : s(finished(std::move(st))), clock(c), store(open_store(store_options(s))), http(front_options(s)) {
  accounts = std::make_unique<Accounts>(*store, clock,
                                        s.fast_password_hash ? PasswordCost::minimum() : PasswordCost::interactive(),
                                        load_or_create_key(s.data_key_file, 32));
  models = s.models_file.empty() ? default_models() : load_models(s.models_file);
  offline = std::make_unique<OfflineModel>(clock, s.offline_delay_ms, s.offline_slow_ms);
  if (!s.upstream_url.empty()) {
    UpstreamSettings us;
    us.base_url = s.upstream_url;
    if (!s.upstream_key_file.empty()) us.api_key = trim_ascii(read_file(s.upstream_key_file));
    common::log::add_secret(us.api_key);
    for (auto& m : models)
      if (m.provider == "upstream" && !m.maintenance) {
        us.title_model = m.upstream_model;
        break;
      }
    upstream = std::make_unique<UpstreamModel>(us, clock);
  }
  nodes = std::make_unique<NodeDirectory>(
      clock,
      s.nodes_file.empty() ? std::vector<NodeConfig>{{s.node_id, s.public_origin, s.region, "This server"}}
                           : load_nodes(s.nodes_file),
      s.health_interval_s);
  sessions = std::make_unique<IdeSessions>(*store, *accounts, clock, upstream.get());
  chats = std::make_unique<ChatStreams>(*store, *accounts, clock, models, *offline, upstream.get(),
                                        ChatStreams::Limits{s.max_streams, s.max_streams_per_user, s.keepalive_ms});
  sign_in = std::make_unique<SignIn>(*store, *accounts, clock, s);
  pages = std::make_unique<AccountPages>(*sign_in, *accounts, s);
  routes();
}

void Server::Impl::add_cors(const Request& req, Response& res) {
  std::string origin = req.get_header_value("Origin");
  std::string allow;
  for (auto& o : s.cors_origins)
    if (o == "*" || o == origin) allow = o == "*" ? "*" : origin;
  if (allow.empty() && !s.cors_origins.empty()) allow = s.cors_origins.front();
  if (!allow.empty()) res.set_header("Access-Control-Allow-Origin", allow);
  res.set_header("Vary", "Origin");
}

void Server::Impl::routes() {
  http.set_post_routing_handler([this](const Request& req, Response& res) { add_cors(req, res); });
  // Checked before the body is read: a body past its route's limit is refused at once rather
  // than read; the connection then closes, the body unread. (CORS comes from the post-routing
  // handler, which runs for these answers too.)
  http.set_pre_routing_handler([](const Request& req, Response& res) {
    if (req.get_header_value<uint64_t>("Content-Length") <= body_limit(req.path))
      return httplib::Server::HandlerResponse::Unhandled;
    answer_error(res, api_of(req.path), common::ErrorKind::too_large, "The request is too large.");
    return httplib::Server::HandlerResponse::Handled;
  });
  http.set_error_handler([](const Request& req, Response& res) {
    if (!res.body.empty() || res.content_provider_) return;
    std::string msg = res.status == 404   ? "Not found"
                      : res.status == 413 ? "The request is too large."
                      : res.status == 400 ? "Bad request."
                                          : "Request failed.";
    error_body(res, api_of(req.path), res.status, msg);
  });
  http.set_exception_handler([](const Request& req, Response& res, std::exception_ptr ep) {
    try {
      if (ep) std::rethrow_exception(ep);
    } catch (const StoreUnavailable& e) {
      // The database is down, restarting or slow: the operation changed nothing, and a later
      // request may succeed.
      common::log::warning(req.method + " " + req.path + ": " + e.what());
      res.set_header("Retry-After", "2");
      return answer_error(res, api_of(req.path), common::ErrorKind::unavailable, kDatabaseUnavailable);
    } catch (const std::exception& e) {
      common::log::error(req.method + " " + req.path + " failed: " + e.what());
    } catch (...) {}
    answer_error(res, Api::ide, common::ErrorKind::other, "Internal server error.");
  });
  if (s.log_requests) {
    // The path only: query strings can carry one-time codes.
    http.set_logger([](const Request& req, const Response& res) {
      common::log::info(req.method + " " + req.path + " " + std::to_string(res.status));
    });
  }

  http.Options(".*", [](const Request&, Response& res) {
    res.status = 204;
    res.set_header("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
    res.set_header("Access-Control-Allow-Headers", "Authorization, Content-Type, Accept, x-vexal-client");
    res.set_header("Access-Control-Max-Age", "600");
  });

  // A node without its database can serve nothing but the model list: it answers 503, so a
  // load balancer and the node directory take it out of the rotation.
  http.Get("/api/health", [this](const Request&, Response& res) {
    const bool db = store->reachable();
    OrderedJson out{{"status", db ? "ok" : "unavailable"},
                    {"node", s.node_id},
                    {"database", {{"kind", store->kind()}, {"state", db ? "ok" : "unavailable"}}}};
    send_json(res, db ? 200 : 503, dump_json(out));
  });

  http.Get("/api/models", [this](const Request&, Response& res) {
    OrderedJson list = OrderedJson::array();
    for (auto& m : models) {
      OrderedJson e;
      e["id"] = m.id;
      e["displayName"] = m.display_name;
      e["description"] = m.description;
      e["badge"] = m.badge ? OrderedJson(*m.badge) : OrderedJson(nullptr);
      e["isMaintenance"] = m.maintenance;
      list.push_back(e);
    }
    send_json(res, 200, dump_json(OrderedJson{{"models", list}}));
  });

  http.Get("/api/backend-nodes/public",
           [this](const Request&, Response& res) { send_json(res, 200, dump_json(nodes->json(s.public_origin))); });

  auto signing_in = [](auto handler) { return answered(Api::sign_in, std::move(handler)); };
  http.Post("/api/auth/login",
            signing_in([this](const Request& req, Response& res) { return sign_in->login(req, res); }));
  http.Post("/api/auth/2fa/login",
            signing_in([this](const Request& req, Response& res) { return sign_in->login_2fa(req, res); }));
  http.Post("/api/auth/desktop-exchange",
            signing_in([this](const Request& req, Response& res) { return sign_in->exchange(req, res); }));
  http.Get("/api/auth/google/callback",
           [this](const Request& req, Response& res) { sign_in->google_callback(req, res); });

  // The IDE API's routes, each answered in its error dialect.
  auto ide = [](auto handler) { return answered(Api::ide, std::move(handler)); };
  http.Get("/ide/v1/quota", ide([this](const Request& req, Response& res) { return sessions->quota(req, res); }));
  http.Post("/ide/v1/sessions", ide([this](const Request& req, Response& res) { return sessions->create(req, res); }));
  http.Post(R"(/ide/v1/sessions/([^/]+)/context)",
            ide([this](const Request& req, Response& res) { return sessions->push_context(req, res); }));
  http.Post(R"(/ide/v1/sessions/([^/]+)/chat)",
            ide([this](const Request& req, Response& res) { return chats->chat(req, res); }));
  http.Post("/ide/v1/title", ide([this](const Request& req, Response& res) { return sessions->title(req, res); }));

  // The account pages the program's links open in a browser: each answers with a page of its own.
  auto page = [this](void (AccountPages::*handler)(const Request&, Response&)) {
    return [this, handler](const Request& req, Response& res) { (pages.get()->*handler)(req, res); };
  };
  http.Get("/register", page(&AccountPages::register_get));
  http.Post("/register", page(&AccountPages::register_post));
  http.Get("/upgrade", page(&AccountPages::upgrade_page));
  http.Get("/settings", page(&AccountPages::settings_get));
  http.Post("/settings/sign-in", page(&AccountPages::sign_in));
  http.Post("/settings/sign-in/code", page(&AccountPages::sign_in_code));
  http.Post("/settings/sign-out", page(&AccountPages::sign_out));
  http.Post("/settings/password", page(&AccountPages::change_password));
  http.Post("/settings/two-factor/start", page(&AccountPages::totp_start));
  http.Post("/settings/two-factor/on", page(&AccountPages::totp_on));
  http.Post("/settings/two-factor/off", page(&AccountPages::totp_off));

  if (s.dev_identity_provider) {
    http.Get("/dev/oauth/authorize",
             [this](const Request& req, Response& res) { sign_in->dev_authorize_page(req, res); });
    http.Post("/dev/oauth/authorize", [this](const Request& req, Response& res) { sign_in->dev_authorize(req, res); });
    http.Post("/dev/oauth/token", [this](const Request& req, Response& res) { sign_in->dev_token(req, res); });
  }
}

Server::Server(Settings settings, const Clock& clock) : impl_(std::make_unique<Impl>(std::move(settings), clock)) {}

Server::~Server() { stop(); }

void check_serve_settings(const Settings& s) {
  if (s.dev_identity_provider && !is_loopback_host(s.listen_host))
    throw std::invalid_argument("--dev-identity-provider is allowed only on a loopback listen address");
}

int Server::start() {
  check_serve_settings(impl_->s);
  ::signal(SIGPIPE, SIG_IGN);  // a client that left must not end the process
  auto& h = impl_->http;
  h.set_payload_max_length(kMaxBody);
  // Only SO_REUSEADDR: the library's default SO_REUSEPORT lets a second backend
  // bind the same port, and requests would then reach either at random.
  h.set_socket_options([this](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    impl_->listen_fd = sock;  // the last one is the one bound
  });
  if (impl_->s.port == 0) {
    impl_->bound_port = h.bind_to_any_port(impl_->s.listen_host);
  } else {
    impl_->bound_port = h.bind_to_port(impl_->s.listen_host, impl_->s.port) ? impl_->s.port : -1;
  }
  if (impl_->bound_port <= 0)
    throw std::runtime_error("cannot listen on " + impl_->s.listen_host + ":" + std::to_string(impl_->s.port));
  // The library listens with a backlog of 5, so connections arriving together past it are
  // refused or wait a second for a retry; listening again on the bound socket raises it.
  if (::listen(impl_->listen_fd, kListenBacklog) != 0)
    throw std::runtime_error("cannot listen on " + impl_->s.listen_host + ": " + std::strerror(errno));
  if (impl_->s.port == 0) {
    // Origins derived from "port 0" name the port actually bound.
    auto fix = [&](std::string& o) {
      if (o.size() > 2 && o.compare(o.size() - 2, 2, ":0") == 0)
        o = o.substr(0, o.size() - 1) + std::to_string(impl_->bound_port);
    };
    fix(impl_->s.public_origin);
    fix(impl_->s.web_origin);
    impl_->nodes->edit_urls(fix);
  }
  impl_->listen_thread = std::thread([this] { impl_->http.listen_after_bind(); });
  // stop() only reaches a server that is already running, so wait for it to run.
  for (int i = 0; i < 5000 && !impl_->http.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  impl_->nodes->start();
  return impl_->bound_port;
}

void Server::stop() {
  if (!impl_) return;
  // Open streams end now rather than holding the shutdown until their answers finish.
  impl_->chats->end_open_streams();
  impl_->http.stop();
  impl_->chats->stop();
  if (impl_->listen_thread.joinable()) impl_->listen_thread.join();
  impl_->nodes->stop();
}

int Server::port() const { return impl_->bound_port; }
Store& Server::store() { return *impl_->store; }
Accounts& Server::accounts() { return *impl_->accounts; }
const Settings& Server::settings() const { return impl_->s; }

}  // namespace vexal::backend
