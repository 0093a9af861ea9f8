// The account pages that the program's links open in a browser (/register, /settings, /upgrade):
// plain HTML forms, each checked against its cookie and its origin. Gets the sign-in (its limits
// count the pages' tries too), the accounts and the settings it reads, nothing else of the server.
#pragma once
#include <httplib.h>

#include <cstdint>
#include <optional>
#include <string>

#include "accounts.h"
#include "config.h"
#include "signin.h"

namespace vexal::backend {

class AccountPages {
 public:
  using Request = httplib::Request;
  using Response = httplib::Response;

  // `settings` is read as each request comes (starting on port 0 fixes the origins later). All
  // must outlive this.
  AccountPages(SignIn& sign_in, Accounts& accounts, const Settings& settings);

  // Each answers one page or form.
  void register_get(const Request& req, Response& res);
  void register_post(const Request& req, Response& res);
  void upgrade_page(const Request& req, Response& res);
  void settings_get(const Request& req, Response& res);
  void sign_in(const Request& req, Response& res);
  void sign_in_code(const Request& req, Response& res);
  void sign_out(const Request& req, Response& res);
  void change_password(const Request& req, Response& res);
  void totp_start(const Request& req, Response& res);
  void totp_on(const Request& req, Response& res);
  void totp_off(const Request& req, Response& res);

  // A line above a page's form: what went wrong, or what was done.
  struct Notice {
    std::string text;
    bool error = true;
  };

 private:
  bool secure() const;
  std::string cookie(const std::string& name, const std::string& value, bool clear = false) const;
  // The form token of this browser: the cookie's, or a new one set with this answer.
  std::string form_token(const Request& req, Response& res);
  void send(Response& res, int status, const std::string& title, const std::string& body);
  // A form of this site: its token matches the cookie and no other site sent it.
  bool genuine_form(const Request& req, Response& res);
  std::string form(const std::string& token, const std::string& action, const std::string& fields,
                   const std::string& button, bool quiet = false) const;
  std::optional<User> signed_in_user(const Request& req);
  void register_page(const Request& req, Response& res, const std::optional<Notice>& notice, int status = 200);
  void sign_in_page(const Request& req, Response& res, const std::optional<Notice>& notice, int status = 200);
  void code_page(const Request& req, Response& res, const std::string& temp_token, const std::optional<Notice>& notice,
                 int status = 200);
  void settings_page(const Request& req, Response& res, const User& u, const std::optional<Notice>& notice,
                     int status = 200);
  void signed_in_here(Response& res, const std::string& account_token);
  // The signed-in user of a settings form, or a new sign-in when there is none.
  std::optional<User> form_user(const Request& req, Response& res);
  void totp_setup_page(const Request& req, Response& res, const User& u, const TotpSetup& setup,
                       const std::optional<Notice>& notice, int status = 200);

  SignIn& sign_in_;
  Accounts& accounts_;
  const Settings& s_;
};

}  // namespace vexal::backend
