// The account pages that the program's links open in a browser: /register (how
// an account is made here; a sign-up form only where the operator turned it on),
// /settings (sign in, change the password, turn two-factor sign-in on or off
// with a current code) and /upgrade (the plans and how the operator changes
// one). Plain HTML forms, no script. Every form carries a token that must
// match the cookie it came with, and a post from another site is refused, so
// no other page can submit them; failed sign-ins, passwords and codes count
// against the same limits as the sign-in API.
#include "account_pages.h"

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace vexal::backend {

using httplib::Request;
using httplib::Response;

namespace {

// A visitor gets this cookie with the first page that holds a form, signed in or not. form_token
// sets it and genuine_form compares it with the token the form posts.
constexpr const char* kFormCookie = "vexal_form";
// Holds the account token that Accounts issued at sign-in. signed_in_here sets it, signed_in_user
// reads it and sign_out clears it.
constexpr const char* kAccountCookie = "vexal_account";

// The style is part of the page because the policy that send() sets allows inline styles and no
// outside sheet, font or image. A rule here that loads something by URL would be blocked by the
// browser.
const char* kStyle =
    "body{margin:0;background:#121213;color:#e4e4e7;font:14px/1.5 system-ui,sans-serif}"
    "main{max-width:560px;margin:48px auto;padding:0 20px}"
    "h1{font-size:22px;margin:0 0 16px}h2{font-size:16px;margin:28px 0 8px}"
    "a{color:#7dd3fc}code,pre{font:13px ui-monospace,monospace;background:#1c1c1f;border-radius:6px}"
    "code{padding:1px 5px}pre{padding:10px;white-space:pre-wrap;word-break:break-all}"
    "form{margin:8px 0}label{display:block;margin:8px 0 2px;color:#a1a1aa}"
    "input{width:100%;box-sizing:border-box;padding:8px;border-radius:6px;border:1px solid #3f3f46;"
    "background:#18181b;color:#e4e4e7}"
    "button{margin-top:12px;padding:8px 14px;border:0;border-radius:6px;background:#38bdf8;color:#000;cursor:pointer}"
    "button.quiet{background:#27272a;color:#e4e4e7}"
    "p.error{color:#fda4af}p.done{color:#86efac}table{border-collapse:collapse;width:100%}"
    "td,th{text-align:left;padding:6px 8px;border-bottom:1px solid #27272a}";

// Text from a request, an account or an error message goes through this before it joins a page's
// HTML.
std::string esc(std::string_view s) { return html_escape(s); }

// Puts a comma wherever the count of digits still to come is a multiple of three: for 1234567 that
// is before index 1 (six left) and index 4 (three left), giving 1,234,567. The i > 0 test keeps
// 100000 from starting with a comma.
std::string grouped(int64_t n) {
  std::string digits = std::to_string(n), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// Walks the Cookie header one "name=value" part at a time and returns the first value under this
// name, or "" when there is none. Callers can't tell a missing cookie from an empty one.
std::string cookie_value(const Request& req, const std::string& name) {
  const std::string header = req.get_header_value("Cookie");
  size_t pos = 0;
  while (pos < header.size()) {
    size_t end = header.find(';', pos);
    if (end == std::string::npos) end = header.size();
    std::string part = trim_ascii(std::string_view(header).substr(pos, end - pos));
    // The size test comes first so that part[name.size()] exists. The '=' must follow the name
    // directly, so looking for vexal_form does not match a cookie called vexal_form2.
    if (part.size() > name.size() && part.compare(0, name.size(), name) == 0 && part[name.size()] == '=')
      return part.substr(name.size() + 1);
    pos = end + 1;
  }
  return "";
}

using Notice = AccountPages::Notice;

// The notice text is escaped here, so callers pass plain text, not HTML. Errors get the alert
// role, which screen readers announce at once; the others get the calmer status role.
std::string notice_html(const std::optional<Notice>& n) {
  if (!n) return "";
  return std::string("<p class=\"") + (n->error ? "error" : "done") + "\" role=\"" + (n->error ? "alert" : "status") +
         "\">" + esc(n->text) + "</p>";
}

// With 303 the browser fetches the path with GET after a post, so reloading the page that follows
// does not send the form again.
void see_other(Response& res, const std::string& path) {
  res.status = 303;
  res.set_header("Location", path);
  res.set_header("Cache-Control", "no-store");
}

// Only the label and the value are escaped. The name, type and autocomplete go into the HTML as
// they are, so they must stay literals from this code. The name is also the input's id, so it can
// appear once in a page.
std::string field(const std::string& name, const std::string& label, const std::string& type,
                  const std::string& autocomplete, const std::string& value = "") {
  return "<label for=\"" + name + "\">" + esc(label) + "</label><input id=\"" + name + "\" name=\"" + name +
         "\" type=\"" + type + "\" autocomplete=\"" + autocomplete + "\" value=\"" + esc(value) + "\" required>";
}

std::string hidden(const std::string& name, const std::string& value) {
  return "<input type=\"hidden\" name=\"" + name + "\" value=\"" + esc(value) + "\">";
}

// Rounds seconds up to whole minutes, so the visitor is not told to come back too early: 60 gives
// (60 + 59) / 60 = 1 minute, 61 gives 120 / 60 = 2 minutes.
std::string minutes(int64_t wait) {
  int64_t m = (wait + 59) / 60;
  return std::to_string(m) + (m == 1 ? " minute" : " minutes");
}

}  // namespace

AccountPages::AccountPages(SignIn& sign_in, Accounts& accounts, const Settings& settings)
    : sign_in_(sign_in), accounts_(accounts), s_(settings) {}

// ---- answers ------------------------------------------------------------------------------

bool AccountPages::secure() const { return lower_ascii(s_.public_origin).rfind("https://", 0) == 0; }

// Secure is added only under an https origin, because browsers generally refuse such a cookie over
// plain http and the forms would then never match. Without Max-Age the cookie lasts for the
// browser session. Clearing needs the same name and path as setting, or the browser keeps the old
// cookie, so both go through here.
std::string AccountPages::cookie(const std::string& name, const std::string& value, bool clear) const {
  return name + "=" + value + "; Path=/; HttpOnly; SameSite=Strict" + (secure() ? "; Secure" : "") +
         (clear ? "; Max-Age=0" : "");
}

// Reuses the browser's token when it has one, so forms open in several tabs stay valid together.
// The answer that carries a new token must also carry its cookie, which is why this takes the
// response.
std::string AccountPages::form_token(const Request& req, Response& res) {
  std::string token = cookie_value(req, kFormCookie);
  // 32 random bytes are 256 bits, which make 43 base64url characters without padding. A cookie of
  // another length is replaced; genuine_form tests for the same 43, so the two must change
  // together.
  if (token.size() != 43) {
    token = base64url(random_bytes(32));
    res.set_header("Set-Cookie", cookie(kFormCookie, token));
  }
  return token;
}

// Each HTML page leaves through here, so the headers below cover them all. The title is escaped,
// but the body must be finished HTML with its values escaped already.
void AccountPages::send(Response& res, int status, const std::string& title, const std::string& body) {
  res.status = status;
  // Nothing may load or run except the inline style, forms may post only to this origin, and no
  // other page may frame this one. A script or image added to a page would need a change here too.
  res.set_header("Content-Security-Policy",
                 "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; frame-ancestors 'none'; "
                 "base-uri 'none'");
  // Pages can hold a form token, a two-factor key or backup codes, which must not stay in a
  // browser's or proxy's cache.
  res.set_header("Cache-Control", "no-store");
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("X-Frame-Options", "DENY");
  res.set_header("Referrer-Policy", "no-referrer");
  res.set_content(
      "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><title>" +
          esc(title) + " · Vexal</title><style>" + kStyle + "</style></head><body><main><h1>" + esc(title) + "</h1>" +
          body + "</main></body></html>",
      "text/html; charset=utf-8");
}

// When this returns false the 403 answer is already written, so the caller must return without
// touching the response. It comes before any limit is counted or account looked up, so a refused
// post changes nothing.
bool AccountPages::genuine_form(const Request& req, Response& res) {
  const std::string origin = req.get_header_value("Origin");
  // Some browsers and clients send no Origin, so an empty one passes here and the token decides
  // alone. Both origins are read from the settings at each request, as they can be fixed after
  // this object is made.
  const bool own_origin = origin.empty() || origin == s_.public_origin || origin == s_.web_origin;
  const bool cross_site = req.get_header_value("Sec-Fetch-Site") == "cross-site";
  const std::string cookie_token = cookie_value(req, kFormCookie), sent = req.get_param_value("form");
  // The length test matters: without it a post with neither cookie nor field would compare "" with
  // "" and pass. Another site can make a browser post here, but it cannot read the cookie to copy
  // its value into the field.
  if (own_origin && !cross_site && cookie_token.size() == 43 && common::secret_equals(cookie_token, sent)) return true;
  // The settings forms post to paths such as /settings/password, which are not pages to open, so
  // the link leads back to /settings. Other forms post to the path of their own page.
  send(res, 403, "Form refused",
       "<p class=\"error\" role=\"alert\">This form has expired or came from another site, so nothing was done.</p>"
       "<p><a href=\"" +
           esc(req.path.rfind("/settings", 0) == 0 ? "/settings" : req.path) + "\">Open the page again</a>.</p>");
  return false;
}

// Puts the form token into each form, so a form built here passes genuine_form. The fields must be
// finished HTML from field() or hidden(); the token, action and button text are escaped here.
std::string AccountPages::form(const std::string& token, const std::string& action, const std::string& fields,
                               const std::string& button, bool quiet) const {
  return "<form method=\"post\" action=\"" + esc(action) + "\"><input type=\"hidden\" name=\"form\" value=\"" +
         esc(token) + "\">" + fields + "<button type=\"submit\"" + (quiet ? " class=\"quiet\"" : "") + ">" +
         esc(button) + "</button></form>";
}

// Looks the token up again on each request, so a sign-in that was revoked or ran out elsewhere
// ends here with the next page. Without the cookie the token is "", which authenticate turns down
// before asking the store.
std::optional<User> AccountPages::signed_in_user(const Request& req) {
  return accounts_.authenticate(cookie_value(req, kAccountCookie));
}

// With registration closed the notice is left out and no form token is made, since that page has
// no form. Otherwise the e-mail typed before is filled in again after an error, while the
// passwords have to be typed anew.
void AccountPages::register_page(const Request& req, Response& res, const std::optional<Notice>& notice, int status) {
  if (!s_.open_registration) {
    send(res, status, "Create an account",
         "<p>Accounts on this server are made by its administrator. On the machine that runs it:</p>"
         "<pre>vexal-backend user add --email you@example.com</pre>"
         "<p>The command reads the new password from its input (at a terminal it asks twice). Then sign in "
         "from Vexal IDE with that e-mail and password.</p>");
    return;
  }
  const std::string token = form_token(req, res);
  send(res, status, "Create an account",
       notice_html(notice) +
           form(token, "/register",
                field("email", "E-mail", "email", "username", req.get_param_value("email")) +
                    field("password", "Password (8 characters or more)", "password", "new-password") +
                    field("repeat", "Password again", "password", "new-password"),
                "Create account") +
           "<p>Then sign in from Vexal IDE with that e-mail and password.</p>");
}

// ---- /register ----------------------------------------------------------------------------

void AccountPages::register_get(const Request& req, Response& res) { register_page(req, res, std::nullopt); }

void AccountPages::register_post(const Request& req, Response& res) {
  // Tested again on the post, because leaving out the form does not stop a client from posting to
  // this path.
  if (!s_.open_registration) return register_page(req, res, std::nullopt, 403);
  if (!genuine_form(req, res)) return;
  // A wait other than 0 is the number of seconds to hold off. It is asked before create_user, so a
  // refused try costs no password hash.
  if (int64_t wait = sign_in_.sign_up_try(req.remote_addr))
    return register_page(req, res, Notice{"Too many attempts. Try again in " + minutes(wait) + "."}, 429);
  const std::string password = req.get_param_value("password");
  if (password != req.get_param_value("repeat"))
    return register_page(req, res, Notice{"The two passwords differ."}, 400);
  // The name and the plan are fixed here and not read from the request, so nobody can sign up on a
  // higher plan by adding a field. create_user checks the address and the password rules, and its
  // error text completes the notice.
  auto u = accounts_.create_user(req.get_param_value("email"), "", "free", password);
  if (!u) return register_page(req, res, Notice{"Not created: " + u.error + "."}, 400);
  // No account cookie is set: the new account still has to sign in.
  send(res, 201, "Account created",
       "<p class=\"done\" role=\"status\">The account " + esc(u->email) +
           " is ready. Sign in from Vexal IDE with it.</p>");
}

// ---- /upgrade -----------------------------------------------------------------------------

void AccountPages::upgrade_page(const Request& req, Response& res) {
  // A plan without a value for a window has no limit in it, which is not the same as a limit of 0.
  auto limit = [](const std::optional<int64_t>& n) { return n ? grouped(*n) + " tokens" : std::string("no limit"); };
  std::string rows;
  // The last row is labelled for two plans but takes its numbers from the team configuration
  // alone.
  for (const char* plan : {"free", "pro", "team"}) {
    PlanConfig pc = plan_config(plan);
    rows += "<tr><td>" + esc(std::string(plan) == "team" ? "Team / Enterprise" : pc.label) + "</td><td>" +
            limit(pc.five_hour) + "</td><td>" + limit(pc.weekly) + "</td></tr>";
  }
  std::string yours;
  // The page is open to visitors who are not signed in; they just don't get this line.
  if (auto u = signed_in_user(req))
    yours = "<p>Your plan: <b>" + esc(plan_config(u->plan).label) + "</b> (" + esc(u->plan) + ").</p>";
  send(res, 200, "Plans",
       yours + "<table><tr><th>Plan</th><th>Every 5 hours</th><th>Every week</th></tr>" + rows +
           "</table><h2>Changing a plan</h2><p>The operator of this server changes an account's plan on the "
           "machine that runs it:</p><pre>vexal-backend user set-plan --email you@example.com --plan pro</pre>"
           "<p>The plans are free, pro, team, enterprise and admin.</p>");
}

// ---- /settings ----------------------------------------------------------------------------

void AccountPages::settings_get(const Request& req, Response& res) {
  // One address serves both states, so the redirects after signing in and out can both lead to
  // /settings.
  if (auto u = signed_in_user(req)) return settings_page(req, res, *u, std::nullopt);
  sign_in_page(req, res, std::nullopt);
}

// Also the answer when a settings form arrives after its sign-in has ended. The password is never
// filled in again.
void AccountPages::sign_in_page(const Request& req, Response& res, const std::optional<Notice>& notice, int status) {
  const std::string token = form_token(req, res);
  send(res, status, "Account settings",
       "<p>Sign in to change your password or two-factor sign-in.</p>" + notice_html(notice) +
           form(token, "/settings/sign-in",
                field("email", "E-mail", "email", "username", req.get_param_value("email")) +
                    field("password", "Password", "password", "current-password"),
                "Sign in"));
}

// Between the two steps no account cookie exists. The temporary token in the hidden field is all
// that ties the code to the password that was accepted, so each retry has to carry it on.
void AccountPages::code_page(const Request& req, Response& res, const std::string& temp_token,
                             const std::optional<Notice>& notice, int status) {
  const std::string token = form_token(req, res);
  send(res, status, "Two-factor sign-in",
       notice_html(notice) +
           form(token, "/settings/sign-in/code",
                hidden("tempToken", temp_token) +
                    field("code", "Code from your authenticator, or a backup code", "text", "one-time-code"),
                "Verify"));
}

// Draws the account from the u it is given and does not read it again, so a caller that has just
// changed the account must update its copy first, as totp_off does.
void AccountPages::settings_page(const Request& req, Response& res, const User& u, const std::optional<Notice>& notice,
                                 int status) {
  const std::string token = form_token(req, res);
  std::string two_factor =
      u.totp_enabled
          ? "<p>Two-factor sign-in is <b>on</b>. To turn it off, enter a current code from your authenticator "
            "(or a backup code).</p>" +
                form(token, "/settings/two-factor/off", field("code", "Current code", "text", "one-time-code"),
                     "Turn off two-factor sign-in")
          : "<p>Two-factor sign-in is <b>off</b>.</p>" +
                form(token, "/settings/two-factor/start", "", "Turn on two-factor sign-in");
  send(res, status, "Account settings",
       "<p>Signed in as <b>" + esc(u.email) + "</b> (" + esc(plan_config(u.plan).label) + " plan).</p>" +
           notice_html(notice) + "<h2>Password</h2>" +
           form(token, "/settings/password",
                field("current", "Current password", "password", "current-password") +
                    field("password", "New password (8 characters or more)", "password", "new-password") +
                    field("repeat", "New password again", "password", "new-password"),
                "Change password") +
           "<h2>Two-factor sign-in</h2>" + two_factor + "<h2>This browser</h2>" +
           form(token, "/settings/sign-out", "", "Sign out", true));
}

// Call this only after every factor has passed: the token it puts in the cookie is a full sign-in.
void AccountPages::signed_in_here(Response& res, const std::string& account_token) {
  res.set_header("Set-Cookie", cookie(kAccountCookie, account_token));
  see_other(res, "/settings");
}

// The order is form, limit, then password. A browser that has waited too little is turned away
// before its password is looked at, so it learns nothing about whether it was right.
void AccountPages::sign_in(const Request& req, Response& res) {
  if (!genuine_form(req, res)) return;
  const std::string email = Accounts::normalize_email(req.get_param_value("email"));
  if (int64_t wait = sign_in_.sign_in_wait(email, req.remote_addr))
    return sign_in_page(req, res, Notice{SignIn::too_many_attempts(wait)}, 429);
  auto r = accounts_.login(email, req.get_param_value("password"));
  using K = Accounts::LoginResult::Kind;
  // An unknown address and a wrong password give the same answer and count the same, so the page
  // doesn't tell which addresses have accounts.
  if (r.kind == K::Invalid) {
    sign_in_.sign_in_failed(email, req.remote_addr);
    return sign_in_page(req, res, Notice{"Invalid email or password."}, 401);
  }
  // The password was right but the sign-in is not finished, so success is not reported yet.
  // sign_in_code does that once the code has passed.
  if (r.kind == K::NeedsSecondFactor) return code_page(req, res, r.temp_token, std::nullopt);
  sign_in_.sign_in_succeeded(email, req.remote_addr);
  signed_in_here(res, r.session.token);
}

// The limit goes by the remote address alone, as no account is known until the temporary token is
// looked up. Accounts also counts the wrong codes for each temporary token.
void AccountPages::sign_in_code(const Request& req, Response& res) {
  if (!genuine_form(req, res)) return;
  const std::string temp = req.get_param_value("tempToken");
  if (int64_t wait = sign_in_.second_factor_wait(req.remote_addr))
    return code_page(req, res, temp, Notice{SignIn::too_many_attempts(wait)}, 429);
  auto r = accounts_.login_second_factor(temp, trim_ascii(req.get_param_value("code")));
  using K = Accounts::SecondFactorResult::Kind;
  // The temporary token is of no more use, so the visitor starts over with the password. This does
  // not count as a wrong code.
  if (r.kind == K::Expired) return sign_in_page(req, res, Notice{"This sign-in has expired. Sign in again."}, 401);
  if (r.kind == K::InvalidCode) {
    sign_in_.second_factor_failed(req.remote_addr);
    return code_page(req, res, temp, Notice{"Invalid code"}, 401);
  }
  // The e-mail comes from the account that signed in, not from the form, which carries none in
  // this step.
  sign_in_.sign_in_succeeded(r.session.user.email, req.remote_addr);
  signed_in_here(res, r.session.token);
}

// On nullopt the answer is already written, either the refused form or the sign-in page, so
// callers just return. The forms that change a signed-in account start with this.
std::optional<User> AccountPages::form_user(const Request& req, Response& res) {
  if (!genuine_form(req, res)) return std::nullopt;
  auto u = signed_in_user(req);
  if (!u) sign_in_page(req, res, Notice{"Your sign-in here has ended. Sign in again."}, 401);
  return u;
}

// Uses genuine_form and not form_user, so a browser whose sign-in has already ended can still drop
// its cookie. The token is revoked as well as the cookie cleared, so a copy of it kept elsewhere
// stops working.
void AccountPages::sign_out(const Request& req, Response& res) {
  if (!genuine_form(req, res)) return;
  accounts_.revoke_token(cookie_value(req, kAccountCookie));
  res.set_header("Set-Cookie", cookie(kAccountCookie, "", true));
  see_other(res, "/settings");
}

// Being signed in is not enough: the current password is asked for too, so a browser left open
// can't be used to take over the account.
void AccountPages::change_password(const Request& req, Response& res) {
  auto u = form_user(req, res);
  if (!u) return;
  // Wrong guesses here count against the same limit as the sign-in page, so this form gives no
  // extra tries at the password.
  if (int64_t wait = sign_in_.sign_in_wait(u->email, req.remote_addr))
    return settings_page(req, res, *u, Notice{SignIn::too_many_attempts(wait)}, 429);
  if (!accounts_.verify_password(*u, req.get_param_value("current"))) {
    sign_in_.sign_in_failed(u->email, req.remote_addr);
    return settings_page(req, res, *u, Notice{"The current password is not right; nothing was changed."}, 403);
  }
  const std::string password = req.get_param_value("password");
  if (password != req.get_param_value("repeat"))
    return settings_page(req, res, *u, Notice{"The two new passwords differ; nothing was changed."}, 400);
  // The cookie's token is passed as the one to keep, so this browser stays signed in while the
  // account's other sign-ins end. The init form of the if keeps set in scope for its error text.
  if (auto set = accounts_.set_password(u->id, password, cookie_value(req, kAccountCookie)); !set)
    return settings_page(req, res, *u, Notice{"Not changed: " + set.error + "."}, 400);
  settings_page(
      req, res, *u,
      Notice{"Your password was changed. Every other sign-in of this account (Vexal IDE included) has ended.", false});
}

// The key is not stored yet. It travels in the hidden field until a code proves that the
// authenticator has it, and a wrong code shows the same key again, so the entry already made in
// the app stays right.
void AccountPages::totp_setup_page(const Request& req, Response& res, const User& u, const TotpSetup& setup,
                                   const std::optional<Notice>& notice, int status) {
  const std::string token = form_token(req, res);
  send(res, status, "Turn on two-factor sign-in",
       notice_html(notice) +
           "<p>Add this key to your authenticator app (or open the link on a phone that has one):</p><pre>" +
           esc(setup.secret_base32) + "</pre><p><a href=\"" + esc(setup.uri) +
           "\">Add to authenticator</a></p><p>Then enter the code it shows for " + esc(u.email) + ".</p>" +
           form(token, "/settings/two-factor/on",
                hidden("secret", setup.secret_base32) + field("code", "Current code", "text", "one-time-code"),
                "Turn on") +
           "<p><a href=\"/settings\">Cancel</a></p>");
}

void AccountPages::totp_start(const Request& req, Response& res) {
  auto u = form_user(req, res);
  if (!u) return;
  // An account that has two-factor sign-in must turn it off with a code first; a new key here
  // would replace the old one without that check.
  if (u->totp_enabled) return settings_page(req, res, *u, Notice{"Two-factor sign-in is on already."}, 409);
  totp_setup_page(req, res, *u, accounts_.new_totp(u->email), std::nullopt);
}

void AccountPages::totp_on(const Request& req, Response& res) {
  auto u = form_user(req, res);
  if (!u) return;
  // Tested again because it may have been turned on in another tab since the setup page was shown.
  if (u->totp_enabled) return settings_page(req, res, *u, Notice{"Two-factor sign-in is on already."}, 409);
  TotpSetup setup;
  setup.secret_base32 = req.get_param_value("secret");
  auto secret = base32_decode(setup.secret_base32);
  // The key comes back from the browser, so it may be cut or changed. Unless it decodes to 20
  // bytes (32 base32 characters of 5 bits) the setup starts over with a fresh key.
  if (!secret || secret->size() != 20) return totp_start(req, res);
  // Only the key is posted back, so the link is built again for the case where the page has to be
  // shown once more.
  setup.uri = Accounts::totp_uri(u->email, setup.secret_base32);
  if (int64_t wait = sign_in_.second_factor_wait(req.remote_addr))
    return totp_setup_page(req, res, *u, setup, Notice{SignIn::too_many_attempts(wait)}, 429);
  auto codes = accounts_.enable_totp_with(u->id, setup.secret_base32, req.get_param_value("code"),
                                          cookie_value(req, kAccountCookie));
  // The key's length was tested above, so no codes here means the code did not match, and it
  // counts as a failed try.
  if (!codes) {
    sign_in_.second_factor_failed(req.remote_addr);
    return totp_setup_page(req, res, *u, setup,
                           Notice{"That code does not match. Enter the code your authenticator shows now."}, 400);
  }
  // Answered directly and not with a redirect: the store keeps only MACs of the backup codes, so
  // no later page could show them.
  std::string list;
  for (auto& c : *codes) list += c + "\n";
  send(res, 200, "Two-factor sign-in is on",
       "<p class=\"done\" role=\"status\">From now on, signing in asks for a code from your authenticator. Every "
       "other sign-in of this account (Vexal IDE included) has ended.</p>"
       "<p>Keep these backup codes somewhere safe. Each one signs in once if the authenticator is lost; they "
       "are shown only now.</p><pre>" +
           esc(list) + "</pre><p><a href=\"/settings\">Back to the settings</a></p>");
}

// Needs a current code or a backup code besides the sign-in, and wrong ones count against the
// second-factor limit.
void AccountPages::totp_off(const Request& req, Response& res) {
  auto u = form_user(req, res);
  if (!u) return;
  if (!u->totp_enabled) return settings_page(req, res, *u, Notice{"Two-factor sign-in is off already."}, 409);
  if (int64_t wait = sign_in_.second_factor_wait(req.remote_addr))
    return settings_page(req, res, *u, Notice{SignIn::too_many_attempts(wait)}, 429);
  if (!accounts_.check_second_factor(*u, trim_ascii(req.get_param_value("code")))) {
    sign_in_.second_factor_failed(req.remote_addr);
    return settings_page(req, res, *u, Notice{"Invalid code; two-factor sign-in stays on."}, 403);
  }
  accounts_.disable_totp(u->id, cookie_value(req, kAccountCookie));
  // u was read before the change; without this the page would still say that two-factor sign-in is
  // on.
  u->totp_enabled = false;
  settings_page(
      req, res, *u,
      Notice{"Two-factor sign-in is off. Every other sign-in of this account (Vexal IDE included) has ended.", false});
}

}  // namespace vexal::backend
