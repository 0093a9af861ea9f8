// The service's state and its handlers, shared by the files that implement them:
// server.cpp (route table, CORS, start and stop), signin.cpp, sessions.cpp, chat_stream.cpp and
// web_pages.cpp. What needs none of the rest stands apart: the node directory (nodes.hpp), the
// usage windows (quota.hpp), the development sign-in codes (dev_grants.hpp).
#pragma once
#include <httplib.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/http_server.h"
#include "dev_grants.hpp"
#include "http_util.hpp"
#include "nodes.hpp"
#include "provider.hpp"
#include "quota.hpp"
#include "server.hpp"
#include "sign_in_limits.hpp"
#include "stored_window_counter.hpp"
#include "stream_slots.hpp"
#include "turn_pool.hpp"
#include "usage_backlog.hpp"

namespace vexal::backend {

inline constexpr int kListenBacklog = 1024;  // connections waiting to be accepted

struct StreamChannel;

struct Server::Impl {
  using Request = httplib::Request;
  using Response = httplib::Response;

  Settings s;
  const Clock& clock;
  std::unique_ptr<Store> store;
  std::unique_ptr<Accounts> accounts;
  std::vector<ModelConfig> models;
  std::unique_ptr<ModelProvider> offline, upstream;
  http::Server http;
  std::thread listen_thread;
  int bound_port = 0;
  int listen_fd = -1;
  // Failed sign-ins and the addresses accounts signed in from: in the database when it is shared
  // by several nodes (PostgreSQL), in this process's memory with SQLite (one node).
  std::unique_ptr<WindowCounter> failed_sign_ins, known_addresses;
  SignInLimits sign_in_limits;

  std::unique_ptr<NodeDirectory> nodes;

  std::unique_ptr<StreamSlots> slots;  // chat streams open: this node's, and each account's across nodes
  std::mutex streams_m;
  std::vector<std::weak_ptr<StreamChannel>> channels;  // open streams, ended at shutdown
  bool shutting_down = false;
  TurnPool turns;                       // after the store and the providers, so it ends before them
  std::unique_ptr<UsageBacklog> usage;  // usage the database could not take yet

  DevGrants dev_grants;

  Impl(Settings st, const Clock& c);

  // server.cpp
  void routes();
  void add_cors(const Request& req, Response& res);

  // sessions.cpp: who asks, their IDE sessions and titles
  std::optional<User> require_user(const Request& req, Response& res);
  std::optional<IdeSessionRecord> owned_session(const std::string& id, const User& u, Response& res);
  // What an IDE request's handler starts from: who asks, the session its path names and its body
  // as a JSON object, each read when the handler asks for it.
  struct IdeRequest {
    User user;
    std::optional<IdeSessionRecord> session;
    Json body;
  };
  enum class Needs { user, user_session };
  // None, with the 401, 404, 413 or 400 written, when the request does not get that far; the body
  // is read only when `body` is given.
  std::optional<IdeRequest> ide_request(const Request& req, Response& res, Needs needs,
                                        const BodyLimits* body = nullptr);
  static bool session_id_form(const std::string& id);
  // The 404 of a session that is missing or another account's: both read alike.
  static void no_such_session(Response& res);
  bool read_project_form(const Json& b, ProjectContextUpdate& u, Response& res);
  void create_session(const Request& req, Response& res);
  void push_context(const Request& req, Response& res);
  void title(const Request& req, Response& res);

  // chat_stream.cpp: models and the streamed chat turn
  const ModelConfig* find_model(const std::string& id);
  const ModelConfig* default_model();
  ModelProvider& provider_for(const ModelConfig& m);
  std::optional<std::string> take_stream_slot(int64_t user_id);
  void release_stream_slot(const std::string& slot);
  void chat(const Request& req, Response& res);
  void run_turn(ModelProvider& provider, const TurnInput& in, int64_t user_id, int64_t started,
                httplib::DataSink& sink);
  void end_open_streams();

  // signin.cpp: password, two-factor and browser sign-in, and the development identity provider
  // The sign-in limits (sign_in_limits.hpp): seconds until a try may be made (0: now), a failure
  // counted, a whole sign-in done.
  int64_t sign_in_wait(const std::string& email, const std::string& address);
  void sign_in_failed(const std::string& email, const std::string& address);
  void sign_in_succeeded(const std::string& email, const std::string& address);
  int64_t second_factor_wait(const std::string& address);
  void second_factor_failed(const std::string& address);
  static std::string too_many_attempts(int64_t wait);
  // A 429 with Retry-After when `wait` is not 0.
  bool rate_limited(Response& res, int64_t wait);
  static void signed_in(Response& res, const SignedIn& si);
  void login(const Request& req, Response& res);
  void login_2fa(const Request& req, Response& res);
  void exchange(const Request& req, Response& res);
  static void desktop_redirect(Response& res, const std::string& query);
  static void desktop_error(Response& res, const std::string& msg);
  std::string web_domain() const;
  void google_callback(const Request& req, Response& res);
  std::optional<std::string> fetch_verified_email(const std::string& code);
  std::string dev_issuer() const;
  bool dev_check(const std::string& client_id, const std::string& redirect_uri) const;
  void dev_authorize_page(const Request& req, Response& res);
  void dev_authorize(const Request& req, Response& res);
  void dev_token(const Request& req, Response& res);

  // web_pages.cpp: the account pages the program's links open in a browser
  class AccountPages;
  void web_routes();
  // Their handlers' state, alive with the server; ended in web_pages.cpp, where the class is whole.
  struct EndPages {
    void operator()(AccountPages* p) const;
  };
  std::unique_ptr<AccountPages, EndPages> web_pages;
};

}  // namespace vexal::backend
