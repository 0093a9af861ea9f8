// The service's state and the sign-in handlers, shared by the files that implement them:
// server.cpp (route table, CORS, start and stop), signin.cpp and web_pages.cpp. What needs none
// of the rest stands apart: IDE sessions (sessions.hpp), chat streams (chat_stream.hpp), the node
// directory (nodes.hpp), the usage windows (quota.hpp), the development sign-in codes
// (dev_grants.hpp).
#pragma once
#include <httplib.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "chat_stream.hpp"
#include "common/http_server.h"
#include "dev_grants.hpp"
#include "http_util.hpp"
#include "nodes.hpp"
#include "provider.hpp"
#include "server.hpp"
#include "sessions.hpp"
#include "sign_in_limits.hpp"
#include "stored_window_counter.hpp"

namespace vexal::backend {

inline constexpr int kListenBacklog = 1024;  // connections waiting to be accepted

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
  std::unique_ptr<IdeSessions> sessions;
  std::unique_ptr<ChatStreams> chats;  // after the store and the providers, so it ends before them

  DevGrants dev_grants;

  Impl(Settings st, const Clock& c);

  // server.cpp
  void routes();
  void add_cors(const Request& req, Response& res);

  // signin.cpp: password, two-factor and browser sign-in, and the development identity provider
  // The sign-in limits (sign_in_limits.hpp): seconds until a try may be made (0: now), a failure
  // counted, a whole sign-in done.
  int64_t sign_in_wait(const std::string& email, const std::string& address);
  void sign_in_failed(const std::string& email, const std::string& address);
  void sign_in_succeeded(const std::string& email, const std::string& address);
  int64_t second_factor_wait(const std::string& address);
  void second_factor_failed(const std::string& address);
  static std::string too_many_attempts(int64_t wait);
  // The 429 of a try `wait` seconds too early (its Retry-After set).
  static Answer wait_before_retry(Response& res, int64_t wait);
  static void signed_in(Response& res, const SignedIn& si);
  // Each writes its answer, or fails with the kind and text of the error answer.
  Answer login(const Request& req, Response& res);
  Answer login_2fa(const Request& req, Response& res);
  Answer exchange(const Request& req, Response& res);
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
