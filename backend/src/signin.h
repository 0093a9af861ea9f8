// Sign-in: password and two-factor, the browser sign-in code exchange, the Google callback and the
// development identity provider that stands in for Google on a local backend; and the limits on
// failed tries that the sign-in API and the account pages both count through. Gets the store, the
// accounts, the clock and the settings it reads, nothing else of the server.
#pragma once
#include <httplib.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "accounts.h"
#include "config.h"
#include "dev_grants.h"
#include "http_util.h"
#include "sign_in_limits.h"
#include "store.h"
#include "window_counter.h"

namespace vexal::backend {

class SignIn {
 public:
  using Request = httplib::Request;
  using Response = httplib::Response;

  // `settings` is read as each request comes, not copied: starting on port 0 fixes the origins
  // after this is made. It and the rest must outlive this.
  SignIn(Store& store, Accounts& accounts, const Clock& clock, const Settings& settings);

  // Each writes its answer, or fails with the kind and text of the error answer.
  Answer login(const Request& req, Response& res);
  Answer login_2fa(const Request& req, Response& res);
  Answer exchange(const Request& req, Response& res);
  // These answer with pages and redirects of their own.
  void google_callback(const Request& req, Response& res);
  void dev_authorize_page(const Request& req, Response& res);
  void dev_authorize(const Request& req, Response& res);
  void dev_token(const Request& req, Response& res);

  // The sign-in limits (sign_in_limits.h): seconds until a try may be made (0: now), a failure
  // counted, a whole sign-in done.
  int64_t sign_in_wait(const std::string& email, const std::string& address);
  void sign_in_failed(const std::string& email, const std::string& address);
  void sign_in_succeeded(const std::string& email, const std::string& address);
  int64_t second_factor_wait(const std::string& address);
  void second_factor_failed(const std::string& address);
  static std::string too_many_attempts(int64_t wait);
  // A sign-up from `address`: seconds until one may be tried (0: now, and this one is counted).
  // Every try counts, made or not, within the password limit's window and number.
  int64_t sign_up_try(const std::string& address);

 private:
  // The 429 of a try `wait` seconds too early (its Retry-After set).
  static Answer wait_before_retry(Response& res, int64_t wait);
  static void signed_in(Response& res, const SignedIn& si);
  static void desktop_redirect(Response& res, const std::string& query);
  static void desktop_error(Response& res, const std::string& msg);
  std::string web_domain() const;
  std::optional<std::string> fetch_verified_email(const std::string& code);
  std::string dev_issuer() const;
  bool dev_check(const std::string& client_id, const std::string& redirect_uri) const;

  Store& store_;
  Accounts& accounts_;
  const Clock& clock_;
  const Settings& s_;
  // Failed sign-ins and the addresses accounts signed in from: in the database when it is shared
  // by several nodes (PostgreSQL), in this process's memory with SQLite (one node).
  std::unique_ptr<WindowCounter> failed_sign_ins_, known_addresses_;
  SignInLimits limits_;
  DevGrants dev_grants_;
};

}  // namespace vexal::backend
