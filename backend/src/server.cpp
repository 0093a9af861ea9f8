#include "server.hpp"

#include <httplib.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <iostream>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include "offline_model.hpp"
#include "sse.hpp"
#include "upstream_model.hpp"

namespace vexal {
namespace {

using httplib::Request;
using httplib::Response;

constexpr int64_t kFiveHours = 5 * 3600;
constexpr int64_t kWeek = 7 * 86400;
constexpr size_t kMaxMessages = 2000;
constexpr size_t kMaxToolsJson = 1 << 20;
constexpr size_t kMaxSkillsPrompt = 256 * 1024;
constexpr size_t kMaxFileText = 512 * 1024;
constexpr size_t kMaxFiles = 64;
constexpr size_t kMaxTitleInput = 4000;
constexpr const char* kExpired = "Your session has expired. Sign out and sign in again.";
constexpr const char* kInvalidLogin = "Invalid email or password.";
constexpr const char* kInvalidExchange = "This sign-in link is invalid or has expired. Try again.";
constexpr const char* kDesktopCallback = "vexalide://auth/callback";
const std::vector<std::string> kFallbackModelIds = {"tevo-1.5", "tevo-2.0", "tevo-1.0"};

void ide_error(Response& res, int status, const std::string& msg) {
  res.status = status;
  res.set_content(dump_json(Json{{"error", Json{{"message", msg}}}}), "application/json");
}
void auth_error(Response& res, int status, const std::string& msg) {
  res.status = status;
  res.set_content(dump_json(Json{{"error", msg}}), "application/json");
}
void send_json(Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_content(body, "application/json");
}

std::string bearer_of(const Request& req) {
  std::string h = req.get_header_value("Authorization");
  if (h.size() < 7 || lower_ascii(h.substr(0, 7)) != "bearer ") return "";
  return trim_ascii(h.substr(7));
}

std::string duration_text(int64_t s) {
  if (s < 0) s = 0;
  int64_t d = s / 86400, h = (s % 86400) / 3600, m = (s % 3600) / 60;
  if (d > 0) return std::to_string(d) + "d " + std::to_string(h) + "h";
  return std::to_string(h) + "h " + std::to_string(m) + "m";
}

// Sliding-window counter of failed sign-ins, per address and per e-mail.
class RateLimiter {
 public:
  // Seconds until the key may try again, 0 when it may now.
  int64_t blocked_for(const std::string& key, int64_t now, int limit, int64_t window) {
    std::lock_guard lk(m_);
    auto it = hits_.find(key);
    if (it == hits_.end()) return 0;
    auto& q = it->second;
    while (!q.empty() && q.front() + window <= now) q.pop_front();
    if (static_cast<int>(q.size()) < limit) return 0;
    return q.front() + window - now;
  }
  void hit(const std::string& key, int64_t now) {
    std::lock_guard lk(m_);
    if (hits_.size() > 100000) hits_.clear();  // bounded memory under a flood of distinct keys
    hits_[key].push_back(now);
  }

 private:
  std::mutex m_;
  std::map<std::string, std::deque<int64_t>> hits_;
};

struct NodeState {
  NodeConfig cfg;
  std::string status = "working";
  std::optional<std::string> last_checked;
};

struct DevGrant {
  std::string email, redirect_uri;
  int64_t expires_at;
};

// A chat turn runs on its own thread and hands its events to the HTTP worker through this queue,
// so the worker can send keep-alives while the model is silent and notice a client that left.
struct StreamChannel final : TurnSink {
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::string> q;
  bool finished = false;
  std::atomic<bool> gone{false};

  void push(std::string ev) {
    {
      std::lock_guard lk(m);
      q.push_back(std::move(ev));
    }
    cv.notify_one();
  }
  bool content(std::string_view t) override {
    if (gone) return false;
    if (!t.empty()) push(sse_content(t));
    return true;
  }
  bool reasoning(std::string_view t) override {
    if (gone) return false;
    if (!t.empty()) push(sse_reasoning(t));
    return true;
  }
  bool cancelled() const override { return gone; }
};

}  // namespace

struct Server::Impl {
  Settings s;
  const Clock& clock;
  std::unique_ptr<Store> store;
  std::unique_ptr<Accounts> accounts;
  std::vector<ModelConfig> models;
  std::unique_ptr<ModelProvider> offline, upstream;
  httplib::Server http;
  std::thread listen_thread, health_thread;
  int bound_port = 0;
  RateLimiter limiter;

  std::mutex nodes_m;
  std::vector<NodeState> nodes;
  std::mutex health_m;
  std::condition_variable health_cv;
  bool stopping = false;

  std::mutex streams_m;
  std::map<int64_t, int> streams;
  std::vector<std::weak_ptr<StreamChannel>> channels;  // open streams, ended at shutdown
  bool shutting_down = false;

  std::mutex dev_m;
  std::map<std::string, DevGrant> dev_grants;

  Impl(Settings st, const Clock& c) : s(std::move(st)), clock(c) {
    finish_settings(s);
    store = open_sqlite_store(s.db_path);
    accounts = std::make_unique<Accounts>(*store, clock,
                                          s.fast_password_hash ? PasswordCost::minimum() : PasswordCost::interactive(),
                                          load_or_create_key(s.data_key_file, 32));
    models = s.models_file.empty() ? default_models() : load_models(s.models_file);
    offline = std::make_unique<OfflineModel>(clock, s.offline_delay_ms, s.offline_slow_ms);
    if (!s.upstream_url.empty()) {
      UpstreamSettings us;
      us.base_url = s.upstream_url;
      if (!s.upstream_key_file.empty()) us.api_key = trim_ascii(read_file(s.upstream_key_file));
      for (auto& m : models)
        if (m.provider == "upstream" && !m.maintenance) {
          us.title_model = m.upstream_model;
          break;
        }
      upstream = std::make_unique<UpstreamModel>(us, clock);
    }
    std::vector<NodeConfig> cfg;
    if (!s.nodes_file.empty()) {
      cfg = load_nodes(s.nodes_file);
    } else {
      cfg.push_back({s.node_id, s.public_origin, s.region, "This server"});
    }
    for (auto& n : cfg) {
      std::string url = trim_ascii(n.url);
      while (!url.empty() && url.back() == '/') url.pop_back();
      if (!listable_node_url(url)) {
        std::cerr << "[vexal-backend] node " << n.id << " left out of the directory: only https URLs are listed\n";
        continue;
      }
      n.url = url;
      nodes.push_back({n, "working", std::nullopt});
    }
    routes();
  }

  static bool listable_node_url(const std::string& url) {
    std::string l = lower_ascii(url);
    if (l.rfind("https://", 0) == 0) return l.size() > 8;
    // The page's security policy admits plain http only for a server on this machine.
    if (l.rfind("http://", 0) != 0) return false;
    std::string host = l.substr(7, l.find_first_of(":/", l[7] == '[' ? l.find(']') : 7) - 7);
    return is_loopback_host(host);
  }

  // ---- CORS -------------------------------------------------------------------------------
  void add_cors(const Request& req, Response& res) {
    std::string origin = req.get_header_value("Origin");
    std::string allow;
    for (auto& o : s.cors_origins)
      if (o == "*" || o == origin) allow = o == "*" ? "*" : origin;
    if (allow.empty() && !s.cors_origins.empty()) allow = s.cors_origins.front();
    if (!allow.empty()) res.set_header("Access-Control-Allow-Origin", allow);
    res.set_header("Vary", "Origin");
  }

  // ---- authentication helpers ---------------------------------------------------------------
  std::optional<User> require_user(const Request& req, Response& res) {
    auto u = accounts->authenticate(bearer_of(req));
    if (!u) ide_error(res, 401, kExpired);
    return u;
  }

  std::optional<IdeSessionRecord> owned_session(const std::string& id, const User& u, Response& res) {
    static const std::regex kId("^ses_[A-Za-z0-9_-]{22}$");
    std::optional<IdeSessionRecord> rec;
    if (std::regex_match(id, kId)) rec = store->session(id);
    // Another user's session reads exactly like a missing one.
    if (!rec || rec->user_id != u.id) {
      ide_error(res, 404, "Session not found");
      return std::nullopt;
    }
    return rec;
  }

  static std::optional<Json> json_body(const Request& req) {
    if (req.body.empty()) return Json::object();
    Json j = Json::parse(req.body, nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    return j;
  }

  // ---- quota --------------------------------------------------------------------------------
  struct WindowView {
    int64_t used, resets_at;
    std::optional<int64_t> limit;
  };
  WindowView five_hour(const User& u, int64_t now) {
    auto w = store->usage(u.id, "5h");
    if (w.open && w.window_start + kFiveHours > now)
      return {w.used, w.window_start + kFiveHours, plan_config(u.plan).five_hour};
    return {0, now + kFiveHours, plan_config(u.plan).five_hour};
  }
  WindowView weekly(const User& u, int64_t now) {
    int64_t ws = week_start_monday_utc(now);
    auto w = store->usage(u.id, "week");
    return {w.open && w.window_start == ws ? w.used : 0, ws + kWeek, plan_config(u.plan).weekly};
  }
  static OrderedJson window_json(const WindowView& w, int64_t now) {
    OrderedJson j;
    j["used"] = w.used;
    j["limit"] = w.limit ? OrderedJson(*w.limit) : OrderedJson(nullptr);
    j["remaining"] = w.limit ? OrderedJson(std::max<int64_t>(0, *w.limit - w.used)) : OrderedJson(nullptr);
    j["unlimited"] = !w.limit.has_value();
    j["resetsAt"] = iso8601(w.resets_at);
    j["resetsInSeconds"] = std::max<int64_t>(0, w.resets_at - now);
    return j;
  }
  OrderedJson quota_json(const User& u) {
    int64_t now = clock.now();
    PlanConfig pc = plan_config(u.plan);
    OrderedJson q;
    q["plan"] = u.plan;
    q["planLabel"] = pc.label;
    q["isAdmin"] = pc.admin;
    q["fiveHour"] = window_json(five_hour(u, now), now);
    q["weekly"] = window_json(weekly(u, now), now);
    return q;
  }

  // ---- models -------------------------------------------------------------------------------
  const ModelConfig* find_model(const std::string& id) {
    for (auto& m : models) {
      if (m.id == id) return &m;
      for (auto& a : m.aliases)
        if (a == id) return &m;
    }
    return nullptr;
  }
  const ModelConfig* default_model() {
    for (auto& m : models)
      if (!m.maintenance) return &m;
    return &models.front();
  }
  ModelProvider& provider_for(const ModelConfig& m) {
    if (m.provider == "upstream" && upstream) return *upstream;
    return *offline;
  }

  // ---- routes -------------------------------------------------------------------------------
  void routes() {
    http.set_post_routing_handler([this](const Request& req, Response& res) { add_cors(req, res); });
    http.set_error_handler([](const Request& req, Response& res) {
      if (!res.body.empty() || res.content_provider_) return;
      std::string msg = res.status == 404   ? "Not found"
                        : res.status == 413 ? "The request is too large."
                        : res.status == 400 ? "Bad request."
                                            : "Request failed.";
      if (req.path.rfind("/api/auth/", 0) == 0)
        auth_error(res, res.status, msg);
      else
        ide_error(res, res.status, msg);
    });
    http.set_exception_handler([](const Request& req, Response& res, std::exception_ptr ep) {
      try {
        if (ep) std::rethrow_exception(ep);
      } catch (const std::exception& e) {
        std::cerr << "[vexal-backend] " << req.method << " " << req.path << " failed: " << e.what() << "\n";
      } catch (...) {}
      ide_error(res, 500, "Internal server error.");
    });
    if (s.log_requests) {
      // The path only: query strings can carry one-time codes.
      http.set_logger([](const Request& req, const Response& res) {
        std::cerr << "[vexal-backend] " << req.method << " " << req.path << " " << res.status << "\n";
      });
    }

    http.Options(".*", [](const Request&, Response& res) {
      res.status = 204;
      res.set_header("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
      res.set_header("Access-Control-Allow-Headers", "Authorization, Content-Type, Accept, x-vexal-client");
      res.set_header("Access-Control-Max-Age", "600");
    });

    http.Get("/api/health", [this](const Request&, Response& res) {
      send_json(res, 200, dump_json(OrderedJson{{"status", "ok"}, {"node", s.node_id}}));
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

    http.Get("/api/backend-nodes/public", [this](const Request&, Response& res) {
      OrderedJson list = OrderedJson::array();
      {
        std::lock_guard lk(nodes_m);
        for (auto& n : nodes) {
          OrderedJson e;
          e["id"] = n.cfg.id;
          e["url"] = n.cfg.url;
          e["region"] = n.cfg.region;
          e["label"] = n.cfg.label;
          e["status"] = n.status;
          e["lastChecked"] = n.last_checked ? OrderedJson(*n.last_checked) : OrderedJson(nullptr);
          list.push_back(e);
        }
      }
      OrderedJson out;
      out["nodes"] = list;
      out["defaultOrigin"] = s.public_origin;
      send_json(res, 200, dump_json(out));
    });

    http.Post("/api/auth/login", [this](const Request& req, Response& res) { login(req, res); });
    http.Post("/api/auth/2fa/login", [this](const Request& req, Response& res) { login_2fa(req, res); });
    http.Post("/api/auth/desktop-exchange", [this](const Request& req, Response& res) { exchange(req, res); });
    http.Get("/api/auth/google/callback", [this](const Request& req, Response& res) { google_callback(req, res); });

    http.Get("/ide/v1/quota", [this](const Request& req, Response& res) {
      auto u = require_user(req, res);
      if (!u) return;
      send_json(res, 200, dump_json(OrderedJson{{"quota", quota_json(*u)}}));
    });
    http.Post("/ide/v1/sessions", [this](const Request& req, Response& res) { create_session(req, res); });
    http.Post(R"(/ide/v1/sessions/([^/]+)/context)",
              [this](const Request& req, Response& res) { push_context(req, res); });
    http.Post(R"(/ide/v1/sessions/([^/]+)/chat)", [this](const Request& req, Response& res) { chat(req, res); });
    http.Post("/ide/v1/title", [this](const Request& req, Response& res) { title(req, res); });

    if (s.dev_identity_provider) {
      http.Get("/dev/oauth/authorize", [this](const Request& req, Response& res) { dev_authorize_page(req, res); });
      http.Post("/dev/oauth/authorize", [this](const Request& req, Response& res) { dev_authorize(req, res); });
      http.Post("/dev/oauth/token", [this](const Request& req, Response& res) { dev_token(req, res); });
    }
  }

  // ---- sign-in ------------------------------------------------------------------------------
  bool rate_limited(Response& res, const std::vector<std::string>& keys) {
    int64_t now = clock.now(), wait = 0;
    for (auto& k : keys) wait = std::max(wait, limiter.blocked_for(k, now, s.login_rate_limit, s.login_rate_window_s));
    if (wait == 0) return false;
    int64_t minutes = (wait + 59) / 60;
    auth_error(res, 429,
               "Too many sign-in attempts. Try again in " + std::to_string(minutes) +
                   (minutes == 1 ? " minute." : " minutes."));
    res.set_header("Retry-After", std::to_string(wait));
    return true;
  }

  static void signed_in(Response& res, const SignedIn& si) {
    OrderedJson out;
    out["token"] = si.token;
    out["user"] = Accounts::user_json(si.user);
    send_json(res, 200, dump_json(out));
  }

  void login(const Request& req, Response& res) {
    auto body = json_body(req);
    if (!body || !body->is_object() || !(*body)["email"].is_string() || !(*body)["password"].is_string())
      return auth_error(res, 400, "Enter your e-mail and password.");
    std::string email = Accounts::normalize_email((*body)["email"].get<std::string>());
    std::string password = (*body)["password"].get<std::string>();
    std::vector<std::string> keys{"ip:" + req.remote_addr, "email:" + email};
    if (rate_limited(res, keys)) return;
    auto r = accounts->login(email, password);
    using K = Accounts::LoginResult::Kind;
    if (r.kind == K::Invalid) {
      for (auto& k : keys) limiter.hit(k, clock.now());
      return auth_error(res, 401, kInvalidLogin);
    }
    if (r.kind == K::NeedsSecondFactor) {
      OrderedJson out;
      out["requires2FA"] = true;
      out["tempToken"] = r.temp_token;
      return send_json(res, 200, dump_json(out));
    }
    signed_in(res, r.session);
  }

  void login_2fa(const Request& req, Response& res) {
    auto body = json_body(req);
    if (!body || !body->is_object() || !(*body)["tempToken"].is_string() || !(*body)["code"].is_string())
      return auth_error(res, 400, "Enter the code from your authenticator app.");
    std::vector<std::string> keys{"ip:" + req.remote_addr};
    if (rate_limited(res, keys)) return;
    auto r = accounts->login_second_factor((*body)["tempToken"].get<std::string>(),
                                           trim_ascii((*body)["code"].get<std::string>()));
    using K = Accounts::SecondFactorResult::Kind;
    if (r.kind == K::Expired) return auth_error(res, 401, "This sign-in has expired. Go back and sign in again.");
    if (r.kind == K::InvalidCode) {
      limiter.hit(keys[0], clock.now());
      return auth_error(res, 401, "Invalid code");
    }
    signed_in(res, r.session);
  }

  void exchange(const Request& req, Response& res) {
    auto body = json_body(req);
    if (!body || !body->is_object()) return auth_error(res, 400, kInvalidExchange);
    std::string code = (*body)["code"].is_string() ? (*body)["code"].get<std::string>() : "";
    std::string verifier = (*body)["verifier"].is_string() ? (*body)["verifier"].get<std::string>() : "";
    auto si = accounts->exchange_desktop_code(code, verifier);
    if (!si) return auth_error(res, 400, kInvalidExchange);
    signed_in(res, *si);
  }

  static void desktop_redirect(Response& res, const std::string& query) {
    std::string target = std::string(kDesktopCallback) + "?" + query;
    res.status = 302;
    res.set_header("Location", target);
    res.set_header("Cache-Control", "no-store");
    res.set_content(
        "<!doctype html><meta charset=\"utf-8\"><title>Vexal IDE</title>"
        "<p>Returning to Vexal IDE… <a href=\"" +
            html_escape(target) + "\">Open Vexal IDE</a></p>",
        "text/html; charset=utf-8");
  }
  static void desktop_error(Response& res, const std::string& msg) {
    desktop_redirect(res, "error=" + url_encode(msg));
  }

  std::string web_domain() const {
    std::string d = s.web_origin;
    if (auto p = d.find("://"); p != std::string::npos) d = d.substr(p + 3);
    return d;
  }

  void google_callback(const Request& req, Response& res) {
    std::string state = req.get_param_value("state");
    if (state.rfind("login_ide.", 0) != 0) {
      res.status = 400;
      res.set_content(
          "<!doctype html><meta charset=\"utf-8\"><title>Vexal</title>"
          "<p>This sign-in did not start in Vexal IDE. Start it again from the app.</p>",
          "text/html; charset=utf-8");
      return;
    }
    static const std::regex kState(R"(^login_ide\.[A-Za-z0-9_-]{43}$)");
    if (!std::regex_match(state, kState))
      return desktop_error(res, "This sign-in link is invalid. Start the sign-in again.");
    std::string challenge = state.substr(10);
    if (req.has_param("error")) return desktop_error(res, "Google sign-in was cancelled.");
    std::string code = req.get_param_value("code");
    if (code.empty() || code.size() > 2048) return desktop_error(res, "Google sign-in failed. Try again.");
    if (s.google_client_id.empty()) return desktop_error(res, "Google sign-in is not configured on this server.");
    auto email = fetch_verified_email(code);
    if (!email) return desktop_error(res, "Google sign-in failed. Try again.");
    auto u = store->user_by_email(*email);
    if (!u) return desktop_error(res, "No Vexal account uses " + *email + ". Create one on " + web_domain() + ".");
    desktop_redirect(res, "code=" + url_encode(accounts->make_desktop_code(u->id, challenge)));
  }

  // Exchanges the provider's code at its token endpoint and checks the ID token's claims. The token
  // comes straight from the endpoint over TLS, which stands in for the signature check.
  std::optional<std::string> fetch_verified_email(const std::string& code) {
    std::string url = !s.google_token_url.empty() ? s.google_token_url
                      : s.dev_identity_provider   ? s.public_origin + "/dev/oauth/token"
                                                  : std::string("https://oauth2.googleapis.com/token");
    size_t scheme = url.find("://");
    size_t slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    httplib::Client c(url.substr(0, slash));
    c.set_connection_timeout(10, 0);
    c.set_read_timeout(15, 0);
    std::string secret;
    if (!s.google_client_secret_file.empty()) {
      try {
        secret = trim_ascii(read_file(s.google_client_secret_file));
      } catch (...) {
        return std::nullopt;
      }
    }
    httplib::Params form{{"code", code},
                         {"client_id", s.google_client_id},
                         {"client_secret", secret},
                         {"redirect_uri", s.web_origin + "/api/auth/google/callback"},
                         {"grant_type", "authorization_code"}};
    auto r = c.Post(slash == std::string::npos ? "/" : url.substr(slash), form);
    if (!r || r->status != 200) {
      std::cerr << "[vexal-backend] identity provider token endpoint answered "
                << (r ? std::to_string(r->status) : std::string("nothing")) << "\n";
      return std::nullopt;
    }
    Json j = Json::parse(r->body, nullptr, false);
    if (!j.is_object() || !j["id_token"].is_string()) return std::nullopt;
    std::string idt = j["id_token"].get<std::string>();
    size_t a = idt.find('.'), b = idt.find('.', a == std::string::npos ? 0 : a + 1);
    if (a == std::string::npos || b == std::string::npos) return std::nullopt;
    auto payload = base64url_decode(idt.substr(a + 1, b - a - 1));
    if (!payload) return std::nullopt;
    Json claims = Json::parse(*payload, nullptr, false);
    if (!claims.is_object()) return std::nullopt;
    bool aud_ok = (claims["aud"].is_string() && claims["aud"] == s.google_client_id) ||
                  (claims["aud"].is_array() && std::find(claims["aud"].begin(), claims["aud"].end(),
                                                         Json(s.google_client_id)) != claims["aud"].end());
    std::string iss = claims["iss"].is_string() ? claims["iss"].get<std::string>() : "";
    bool iss_ok = iss == "https://accounts.google.com" || iss == "accounts.google.com" ||
                  (s.dev_identity_provider && iss == dev_issuer());
    bool exp_ok = claims["exp"].is_number() && claims["exp"].get<int64_t>() > clock.now();
    bool verified = claims["email_verified"] == true || claims["email_verified"] == "true";
    if (!aud_ok || !iss_ok || !exp_ok || !verified || !claims["email"].is_string()) return std::nullopt;
    return Accounts::normalize_email(claims["email"].get<std::string>());
  }

  // ---- development identity provider ---------------------------------------------------------
  std::string dev_issuer() const { return s.public_origin + "/dev/oauth"; }

  bool dev_check(const std::string& client_id, const std::string& redirect_uri) const {
    return client_id == s.google_client_id && redirect_uri == s.web_origin + "/api/auth/google/callback";
  }

  void dev_authorize_page(const Request& req, Response& res) {
    std::string client_id = req.get_param_value("client_id"), redirect = req.get_param_value("redirect_uri");
    std::string state = req.get_param_value("state");
    if (!dev_check(client_id, redirect)) {
      res.status = 400;
      res.set_content("<!doctype html><p>Unknown client_id or redirect_uri.</p>", "text/html; charset=utf-8");
      return;
    }
    auto hidden = [&](const char* n, const std::string& v) {
      return std::string("<input type=\"hidden\" name=\"") + n + "\" value=\"" + html_escape(v) + "\">";
    };
    std::string common = hidden("client_id", client_id) + hidden("redirect_uri", redirect) + hidden("state", state);
    std::string page =
        "<!doctype html><meta charset=\"utf-8\"><title>Development sign-in</title>"
        "<h1>Development identity provider</h1><p>Choose an account:</p>";
    for (auto& e : store->user_emails(50))
      page += "<form method=\"post\">" + common + hidden("email", e) + "<button type=\"submit\">" + html_escape(e) +
              "</button></form>";
    page +=
        "<form method=\"post\">" + common +
        "<input name=\"email\" type=\"email\" placeholder=\"another e-mail\"><button type=\"submit\">Continue</button>"
        "</form><form method=\"post\">" +
        common + hidden("deny", "1") + "<button type=\"submit\">Cancel</button></form>";
    res.set_content(page, "text/html; charset=utf-8");
  }

  void dev_authorize(const Request& req, Response& res) {
    std::string client_id = req.get_param_value("client_id"), redirect = req.get_param_value("redirect_uri");
    std::string state = req.get_param_value("state"), email = trim_ascii(req.get_param_value("email"));
    if (!dev_check(client_id, redirect)) return auth_error(res, 400, "Unknown client_id or redirect_uri.");
    if (req.get_param_value("deny") == "1" || email.empty()) {
      res.set_redirect(redirect + "?error=access_denied&state=" + url_encode(state), 302);
      return;
    }
    std::string code = random_token("dev_");
    {
      std::lock_guard lk(dev_m);
      int64_t now = clock.now();
      for (auto it = dev_grants.begin(); it != dev_grants.end();)
        it = it->second.expires_at <= now ? dev_grants.erase(it) : std::next(it);
      dev_grants[sha256_hex(code)] = {email, redirect, now + 60};
    }
    res.set_redirect(redirect + "?code=" + url_encode(code) + "&state=" + url_encode(state), 302);
  }

  void dev_token(const Request& req, Response& res) {
    std::string code = req.get_param_value("code");
    std::optional<DevGrant> g;
    {
      std::lock_guard lk(dev_m);
      auto it = dev_grants.find(sha256_hex(code));
      if (it != dev_grants.end()) {
        g = it->second;
        dev_grants.erase(it);  // single use
      }
    }
    if (!g || g->expires_at <= clock.now() || req.get_param_value("client_id") != s.google_client_id ||
        req.get_param_value("redirect_uri") != g->redirect_uri ||
        req.get_param_value("grant_type") != "authorization_code")
      return send_json(res, 400, dump_json(Json{{"error", "invalid_grant"}}));
    int64_t now = clock.now();
    OrderedJson header{{"alg", "none"}, {"typ", "JWT"}};
    OrderedJson claims{
        {"iss", dev_issuer()}, {"aud", s.google_client_id}, {"sub", "dev-" + sha256_hex(g->email).substr(0, 16)},
        {"email", g->email},   {"email_verified", true},    {"iat", now},
        {"exp", now + 600}};
    std::string id_token = base64url(dump_json(header)) + "." + base64url(dump_json(claims)) + ".";
    OrderedJson out{{"access_token", random_token("dev_at_")},
                    {"id_token", id_token},
                    {"token_type", "Bearer"},
                    {"expires_in", 600}};
    send_json(res, 200, dump_json(out));
  }

  // ---- IDE sessions -------------------------------------------------------------------------
  // Reads the project form's keys that are present; false (and a 400) on a wrong type or size.
  bool read_project_form(const Json& b, ProjectContextUpdate& u, Response& res) {
    auto str = [&](const char* key, std::optional<std::string>& out, size_t cap) {
      if (!b.contains(key)) return true;
      const Json& v = b[key];
      if (v.is_null()) {
        out = std::string();
        return true;
      }
      if (!v.is_string()) {
        ide_error(res, 400, std::string(key) + " must be a string.");
        return false;
      }
      if (v.get_ref<const std::string&>().size() > cap) {
        ide_error(res, 413, std::string(key) + " is too large.");
        return false;
      }
      out = v.get<std::string>();
      return true;
    };
    if (!str("projectName", u.project_name, 4096) || !str("projectPath", u.project_path, 4096) ||
        !str("skillsPrompt", u.skills_prompt, kMaxSkillsPrompt))
      return false;
    if (b.contains("tools") && !b["tools"].is_null()) {
      if (!b["tools"].is_array()) {
        ide_error(res, 400, "tools must be a list.");
        return false;
      }
      std::string t = dump_json(b["tools"]);
      if (t.size() > kMaxToolsJson) {
        ide_error(res, 413, "The tool list is too large.");
        return false;
      }
      u.tools_json = t;
    }
    return true;
  }

  void create_session(const Request& req, Response& res) {
    auto u = require_user(req, res);
    if (!u) return;
    auto body = json_body(req);
    if (!body || !body->is_object()) return ide_error(res, 400, "The request body must be a JSON object.");
    ProjectContextUpdate p;
    if (!read_project_form(*body, p, res)) return;
    IdeSessionRecord r;
    r.id = "ses_" + base64url(random_bytes(16));
    r.user_id = u->id;
    auto none_if_empty = [](const std::optional<std::string>& v) {
      return v && !v->empty() ? v : std::optional<std::string>();
    };
    r.project_name = none_if_empty(p.project_name);
    r.project_path = none_if_empty(p.project_path);
    r.skills_prompt = p.skills_prompt;
    r.tools_json = p.tools_json.value_or("[]");
    r.created_at = r.updated_at = clock.now();
    store->create_session(r);
    OrderedJson sj;
    sj["id"] = r.id;
    sj["createdAt"] = iso8601(r.created_at);
    sj["projectName"] = r.project_name ? OrderedJson(*r.project_name) : OrderedJson(nullptr);
    sj["projectPath"] = r.project_path ? OrderedJson(*r.project_path) : OrderedJson(nullptr);
    send_json(res, 201, dump_json(OrderedJson{{"session", sj}}));
  }

  void push_context(const Request& req, Response& res) {
    auto u = require_user(req, res);
    if (!u) return;
    auto rec = owned_session(req.matches[1], *u, res);
    if (!rec) return;
    auto body = json_body(req);
    if (!body || !body->is_object()) return ide_error(res, 400, "The request body must be a JSON object.");
    ProjectContextUpdate p;
    if (!read_project_form(*body, p, res)) return;
    std::map<std::string, std::string> files;
    if (body->contains("files") && !(*body)["files"].is_null()) {
      const Json& f = (*body)["files"];
      if (!f.is_object()) return ide_error(res, 400, "files must map paths to texts.");
      for (auto& [path, text] : f.items()) {
        if (!text.is_string()) return ide_error(res, 400, "files must map paths to texts.");
        if (path.empty() || path.size() > 4096) return ide_error(res, 400, "A file path is empty or too long.");
        std::string t = text.get<std::string>();
        if (t.size() > kMaxFileText) {
          t.resize(utf8_complete_prefix(t.substr(0, kMaxFileText)));
          t += "\n[... the rest of this file was cut: it is longer than 512 KiB ...]";
        }
        files[path] = std::move(t);
      }
      if (files.size() > kMaxFiles) return ide_error(res, 413, "At most 64 files can be pushed at once.");
    }
    int64_t now = clock.now();
    if (p.project_name || p.project_path || p.skills_prompt || p.tools_json)
      store->update_session_project(rec->id, p, now);
    if (!files.empty()) store->merge_session_files(rec->id, files, now, kMaxFiles);
    send_json(res, 200, "{\"ok\":true}");
  }

  void title(const Request& req, Response& res) {
    auto u = require_user(req, res);
    if (!u) return;
    auto body = json_body(req);
    if (!body || !body->is_object() || !(*body)["message"].is_string())
      return ide_error(res, 400, "message must be a string.");
    std::string m = (*body)["message"].get<std::string>();
    auto cps = utf8_code_points(m);
    if (cps.size() > kMaxTitleInput) {
      std::string cut;
      for (size_t i = 0; i < kMaxTitleInput; ++i) cut += cps[i];
      m = cut;
    }
    std::optional<std::string> t;
    if (upstream) t = upstream->title(m);
    if (!t) t = heuristic_title(m);
    send_json(res, 200, dump_json(Json{{"title", *t}}));
  }

  // ---- the chat stream ----------------------------------------------------------------------
  bool take_stream_slot(int64_t user_id) {
    std::lock_guard lk(streams_m);
    int& n = streams[user_id];
    if (n >= s.max_streams_per_user) return false;
    ++n;
    return true;
  }
  void release_stream_slot(int64_t user_id) {
    std::lock_guard lk(streams_m);
    if (--streams[user_id] <= 0) streams.erase(user_id);
  }

  void chat(const Request& req, Response& res) {
    auto u = require_user(req, res);
    if (!u) return;
    auto rec = owned_session(req.matches[1], *u, res);
    if (!rec) return;
    auto body = json_body(req);
    if (!body || !body->is_object()) return ide_error(res, 400, "The request body must be a JSON object.");
    const Json& b = *body;
    if (!b.contains("messages") || !b["messages"].is_array())
      return ide_error(res, 400, "messages must be a list of {role, content}.");
    if (b["messages"].size() > kMaxMessages) return ide_error(res, 400, "The conversation has too many messages.");
    TurnInput in;
    for (auto& m : b["messages"]) {
      if (!m.is_object() || !m["role"].is_string() || !m["content"].is_string() ||
          (m["role"] != "user" && m["role"] != "assistant"))
        return ide_error(res, 400, "messages must be a list of {role, content} with role user or assistant.");
      in.messages.push_back({m["role"].get<std::string>(), m["content"].get<std::string>()});
    }
    const ModelConfig* model = nullptr;
    if (!b.contains("model") || b["model"].is_null() ||
        (b["model"].is_string() && b["model"].get<std::string>().empty())) {
      model = default_model();
    } else if (!b["model"].is_string()) {
      return ide_error(res, 400, "model must be a string.");
    } else {
      std::string id = b["model"].get<std::string>();
      model = find_model(id);
      // A page that could not load the model list sends one of its built-in ids.
      if (!model && std::find(kFallbackModelIds.begin(), kFallbackModelIds.end(), id) != kFallbackModelIds.end())
        model = default_model();
      if (!model) return ide_error(res, 400, "Unknown model: " + id);
    }
    if (model->maintenance)
      return ide_error(res, 503, model->display_name + " is under maintenance. Choose another model.");
    in.model = *model;
    std::string level =
        b.contains("thinkingLevel") && b["thinkingLevel"].is_string() ? b["thinkingLevel"].get<std::string>() : "";
    in.thinking =
        level == "low" || level == "middle" || level == "high" || level == "max" || level == "super" ? level : "middle";

    int64_t now = clock.now();
    auto f = five_hour(*u, now);
    auto w = weekly(*u, now);
    if (f.limit && f.used >= *f.limit)
      return ide_error(res, 429, "5-hour usage limit reached. Resets in " + duration_text(f.resets_at - now) + ".");
    if (w.limit && w.used >= *w.limit)
      return ide_error(res, 429, "Weekly usage limit reached. Resets in " + duration_text(w.resets_at - now) + ".");
    if (!take_stream_slot(u->id)) return ide_error(res, 429, "Too many chats are running at once.");

    in.ctx.project_name = rec->project_name;
    in.ctx.project_path = rec->project_path;
    in.ctx.skills_prompt = rec->skills_prompt;
    in.ctx.tools = Json::parse(rec->tools_json, nullptr, false);
    if (!in.ctx.tools.is_array()) in.ctx.tools = Json::array();
    in.ctx.files = store->session_files(rec->id);

    ModelProvider* provider = &provider_for(*model);
    int64_t user_id = u->id;
    auto input = std::make_shared<TurnInput>(std::move(in));
    res.set_header("Cache-Control", "no-cache");
    res.set_header("X-Accel-Buffering", "no");
    res.status = 200;
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, provider, input, user_id, now](size_t, httplib::DataSink& sink) {
          run_turn(*provider, *input, user_id, now, sink);
          return true;
        },
        [this, user_id](bool) { release_stream_slot(user_id); });
  }

  void run_turn(ModelProvider& provider, const TurnInput& in, int64_t user_id, int64_t started,
                httplib::DataSink& sink) {
    auto ch = std::make_shared<StreamChannel>();
    {
      std::lock_guard lk(streams_m);
      if (shutting_down) return;
      std::erase_if(channels, [](auto& w) { return w.expired(); });
      channels.push_back(ch);
    }
    TurnResult result;
    std::thread worker([&, ch] {
      try {
        result = provider.stream_turn(in, *ch);
      } catch (const std::exception& e) {
        std::cerr << "[vexal-backend] chat turn failed: " << e.what() << "\n";
        result.error = "The model failed to answer.";
      }
      if (!ch->gone) {
        if (result.error)
          ch->push(sse_error(*result.error));
        else if (!result.cut)
          ch->push(sse_done());
      }
      {
        std::lock_guard lk(ch->m);
        ch->finished = true;
      }
      ch->cv.notify_one();
    });
    bool ok = true;
    while (true) {
      std::unique_lock lk(ch->m);
      bool woke = ch->cv.wait_for(lk, std::chrono::milliseconds(s.keepalive_ms),
                                  [&] { return !ch->q.empty() || ch->finished || ch->gone; });
      if (!woke) {
        lk.unlock();
        if (!sink.write(kSseKeepAlive.data(), kSseKeepAlive.size())) ok = false;
      } else {
        std::deque<std::string> batch;
        batch.swap(ch->q);
        bool fin = ch->finished;
        lk.unlock();
        for (auto& ev : batch)
          if (ok && !sink.write(ev.data(), ev.size())) ok = false;
        if (fin && ok) {
          std::lock_guard lk2(ch->m);
          if (ch->q.empty()) break;
          continue;
        }
      }
      if (!ok || ch->gone) {
        ch->gone = true;  // the client left (or the server stops): the model stops at its next step
        ok = false;
        break;
      }
    }
    worker.join();
    // Counted before the body ends, so a quota read right after the stream already shows it.
    int64_t tokens = result.usage.input_tokens + result.usage.output_tokens;
    if (tokens > 0) store->add_usage(user_id, tokens, started, kFiveHours, week_start_monday_utc(started));
    if (ok) sink.done();
  }

  // ---- node health --------------------------------------------------------------------------
  void health_loop() {
    while (true) {
      std::vector<NodeConfig> list;
      {
        std::lock_guard lk(nodes_m);
        for (auto& n : nodes) list.push_back(n.cfg);
      }
      for (auto& n : list) {
        httplib::Client c(n.url);
        c.set_connection_timeout(5, 0);
        c.set_read_timeout(5, 0);
        auto r = c.Get("/api/health");
        bool up = r && r->status >= 200 && r->status < 300;
        std::lock_guard lk(nodes_m);
        for (auto& st : nodes)
          if (st.cfg.id == n.id) {
            st.status = up ? "working" : "down";
            st.last_checked = iso8601(clock.now());
          }
      }
      std::unique_lock lk(health_m);
      if (health_cv.wait_for(lk, std::chrono::seconds(s.health_interval_s), [&] { return stopping; })) return;
    }
  }
};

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
  int threads = impl_->s.threads;
  h.new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<size_t>(threads)); };
  h.set_read_timeout(30, 0);
  h.set_write_timeout(30, 0);
  h.set_keep_alive_timeout(15);
  h.set_payload_max_length(32u << 20);
  // Only SO_REUSEADDR: the library's default SO_REUSEPORT lets a second backend
  // bind the same port, and requests would then reach either at random.
  h.set_socket_options([](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  if (impl_->s.port == 0) {
    impl_->bound_port = h.bind_to_any_port(impl_->s.listen_host);
  } else {
    impl_->bound_port = h.bind_to_port(impl_->s.listen_host, impl_->s.port) ? impl_->s.port : -1;
  }
  if (impl_->bound_port <= 0)
    throw std::runtime_error("cannot listen on " + impl_->s.listen_host + ":" + std::to_string(impl_->s.port));
  if (impl_->s.port == 0) {
    // Origins derived from "port 0" name the port actually bound.
    auto fix = [&](std::string& o) {
      if (o.size() > 2 && o.compare(o.size() - 2, 2, ":0") == 0)
        o = o.substr(0, o.size() - 1) + std::to_string(impl_->bound_port);
    };
    fix(impl_->s.public_origin);
    fix(impl_->s.web_origin);
    std::lock_guard lk(impl_->nodes_m);
    for (auto& n : impl_->nodes) fix(n.cfg.url);
  }
  impl_->listen_thread = std::thread([this] { impl_->http.listen_after_bind(); });
  // stop() only reaches a server that is already running, so wait for it to run.
  for (int i = 0; i < 5000 && !impl_->http.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  impl_->health_thread = std::thread([this] { impl_->health_loop(); });
  return impl_->bound_port;
}

void Server::stop() {
  if (!impl_) return;
  {
    std::lock_guard lk(impl_->health_m);
    impl_->stopping = true;
  }
  impl_->health_cv.notify_all();
  {
    // Open streams end now rather than holding the shutdown until their answers finish.
    std::lock_guard lk(impl_->streams_m);
    impl_->shutting_down = true;
    for (auto& w : impl_->channels)
      if (auto ch = w.lock()) {
        ch->gone = true;
        ch->cv.notify_all();
      }
  }
  impl_->http.stop();
  if (impl_->listen_thread.joinable()) impl_->listen_thread.join();
  if (impl_->health_thread.joinable()) impl_->health_thread.join();
}

int Server::port() const { return impl_->bound_port; }
Store& Server::store() { return *impl_->store; }
Accounts& Server::accounts() { return *impl_->accounts; }
const Settings& Server::settings() const { return impl_->s; }

}  // namespace vexal
