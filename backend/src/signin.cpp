// Sign-in: password and two-factor, the browser sign-in code exchange, and the development
// identity provider that stands in for Google on a local backend (signin.h).
#include "signin.h"

#include <algorithm>
#include <regex>

#include "common/log.h"
#include "stored_window_counter.h"

namespace vexal::backend {

namespace {

// Used for an Invalid result whatever its reason, so the answer does not tell whether the e-mail
// or the password was wrong.
constexpr const char* kInvalidLogin = "Invalid email or password.";
constexpr const char* kInvalidExchange = "This sign-in link is invalid or has expired. Try again.";
constexpr const char* kDesktopCallback = "vexalide://auth/callback";
// A sign-in body holds a few short members.
const BodyLimits kSignInBody{32, {}};

// Several nodes on one database count in it; a node alone on its SQLite file keeps the counts in
// its memory, bounded whatever clients send.
std::unique_ptr<WindowCounter> window_counter(Store& store) {
  if (std::string(store.kind()) == "postgresql") return std::make_unique<StoredWindowCounter>(store);
  return std::make_unique<MemoryWindowCounter>();
}

}  // namespace

// The limits hold references to both counters, so the counters must stay declared before them. The
// four numbers are copied here, while sign_up_try reads its two from the settings at each call;
// known_for is not passed and keeps its default of 30 days.
SignIn::SignIn(Store& store, Accounts& accounts, const Clock& clock, const Settings& settings)
    : store_(store),
      accounts_(accounts),
      clock_(clock),
      s_(settings),
      failed_sign_ins_(window_counter(store)),
      known_addresses_(window_counter(store)),
      limits_(*failed_sign_ins_, *known_addresses_,
              {s_.login_rate_limit, s_.login_address_limit, s_.login_account_limit, s_.login_rate_window_s}) {}

// The sign-in API and the account pages both count through these.
int64_t SignIn::sign_in_wait(const std::string& email, const std::string& address) {
  return limits_.password_wait(email, address, clock_.now());
}

void SignIn::sign_in_failed(const std::string& email, const std::string& address) {
  limits_.password_failed(email, address, clock_.now());
}

void SignIn::sign_in_succeeded(const std::string& email, const std::string& address) {
  limits_.signed_in(email, address, clock_.now());
}

int64_t SignIn::second_factor_wait(const std::string& address) { return limits_.code_wait(address, clock_.now()); }

void SignIn::second_factor_failed(const std::string& address) { limits_.code_failed(address, clock_.now()); }

// Shares the counter of failed sign-ins, but the "register:" prefix keeps sign-ups from using up
// an address's password tries. A refused try returns before it is counted, so asking again too
// early does not lengthen the wait.
int64_t SignIn::sign_up_try(const std::string& address) {
  const std::string key = "register:" + address;
  const int64_t now = clock_.now();
  const int limit = s_.login_rate_limit;
  const int64_t window = s_.login_rate_window_s;
  if (int64_t wait = seconds_until_allowed(failed_sign_ins_->read(key, now, window, limit), now, window, limit))
    return wait;
  failed_sign_ins_->count(key, now, window, limit);
  return 0;
}

std::string SignIn::too_many_attempts(int64_t wait) {
  // Rounds up so that nobody is told to come back too soon: 60 seconds give 119 / 60 = 1 minute,
  // 61 give 120 / 60 = 2.
  int64_t minutes = (wait + 59) / 60;
  return "Too many sign-in attempts. Try again in " + std::to_string(minutes) +
         (minutes == 1 ? " minute." : " minutes.");
}

Answer SignIn::wait_before_retry(Response& res, int64_t wait) {
  res.set_header("Retry-After", std::to_string(wait));
  return Answer::fail(too_many_attempts(wait), common::ErrorKind::rate_limited);
}

void SignIn::signed_in(Response& res, const SignedIn& si) {
  OrderedJson out;
  out["token"] = si.token;
  out["user"] = Accounts::user_json(si.user);
  send_json(res, 200, dump_json(out));
}

Answer SignIn::login(const Request& req, Response& res) {
  // Checked on the raw body, before any parsing is spent on it.
  if (req.body.size() > kMaxSignInBody) return Answer::fail("The request is too large.", common::ErrorKind::too_large);
  auto body = json_body(req, kSignInBody);
  // Only an oversized body keeps its own error. Any other parse failure leaves both pointers null
  // below and reads like a missing field.
  if (!body && body.kind == common::ErrorKind::too_large) return Answer::fail(body);
  const Json* email_in = body ? member(*body, "email") : nullptr;
  const Json* password_in = body ? member(*body, "password") : nullptr;
  if (!email_in || !password_in || !email_in->is_string() || !password_in->is_string())
    return Answer::fail("Enter your e-mail and password.", common::ErrorKind::invalid);
  // Normalized before the limits see it, so that different spellings of one e-mail share one
  // count.
  std::string email = Accounts::normalize_email(email_in->get<std::string>());
  std::string password = password_in->get<std::string>();
  // Comes before the password check: during a wait even the right password is refused, and the
  // refused try is not counted.
  if (int64_t wait = sign_in_wait(email, req.remote_addr)) return wait_before_retry(res, wait);
  auto r = accounts_.login(email, password);
  using K = Accounts::LoginResult::Kind;
  if (r.kind == K::Invalid) {
    sign_in_failed(email, req.remote_addr);
    return Answer::fail(kInvalidLogin, common::ErrorKind::unauthorized);
  }
  // The password was right but the sign-in is only half done, so no failure is counted and the
  // address does not become known yet. login_2fa does that once the code passes.
  if (r.kind == K::NeedsSecondFactor) {
    OrderedJson out;
    out["requires2FA"] = true;
    out["tempToken"] = r.temp_token;
    send_json(res, 200, dump_json(out));
    return Answer::ok();
  }
  sign_in_succeeded(email, req.remote_addr);
  signed_in(res, r.session);
  return Answer::ok();
}

Answer SignIn::login_2fa(const Request& req, Response& res) {
  if (req.body.size() > kMaxSignInBody) return Answer::fail("The request is too large.", common::ErrorKind::too_large);
  auto body = json_body(req, kSignInBody);
  if (!body && body.kind == common::ErrorKind::too_large) return Answer::fail(body);
  const Json* temp = body ? member(*body, "tempToken") : nullptr;
  const Json* code = body ? member(*body, "code") : nullptr;
  if (!temp || !code || !temp->is_string() || !code->is_string())
    return Answer::fail("Enter the code from your authenticator app.", common::ErrorKind::invalid);
  // Limited by address alone, because the request carries a temporary token and no e-mail; the
  // account is first known here from the session of a finished sign-in.
  if (int64_t wait = second_factor_wait(req.remote_addr)) return wait_before_retry(res, wait);
  auto r = accounts_.login_second_factor(temp->get<std::string>(), trim_ascii(code->get<std::string>()));
  using K = Accounts::SecondFactorResult::Kind;
  // An expired sign-in is no wrong guess, so it does not count against the address.
  if (r.kind == K::Expired)
    return Answer::fail("This sign-in has expired. Go back and sign in again.", common::ErrorKind::unauthorized);
  if (r.kind == K::InvalidCode) {
    second_factor_failed(req.remote_addr);
    return Answer::fail("Invalid code", common::ErrorKind::unauthorized);
  }
  sign_in_succeeded(r.session.user.email, req.remote_addr);
  signed_in(res, r.session);
  return Answer::ok();
}

// Last step of the browser sign-in: trades the code that google_callback sent to the app, with the
// verifier for its challenge, for a session. A missing or non-text member is passed on as an empty
// string, and a refused exchange gets the same text as a malformed body.
Answer SignIn::exchange(const Request& req, Response& res) {
  auto body = json_body(req, kSignInBody);
  if (!body && body.kind == common::ErrorKind::too_large) return Answer::fail(body);
  if (!body || !body->is_object()) return Answer::fail(kInvalidExchange, common::ErrorKind::invalid);
  auto text = [&](std::string_view key) {
    const Json* v = member(*body, key);
    return v && v->is_string() ? v->get<std::string>() : std::string();
  };
  auto si = accounts_.exchange_desktop_code(text("code"), text("verifier"));
  if (!si) return Answer::fail(kInvalidExchange, common::ErrorKind::invalid);
  sign_in_succeeded(si->user.email, req.remote_addr);
  signed_in(res, *si);
  return Answer::ok();
}

// Sends the browser to the app's own URL scheme, with a page holding the same link in case the
// browser does not follow it. The query is appended as it is, so callers must URL-encode its
// values; no-store keeps a sign-in code in it out of caches.
void SignIn::desktop_redirect(Response& res, const std::string& query) {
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

void SignIn::desktop_error(Response& res, const std::string& msg) { desktop_redirect(res, "error=" + url_encode(msg)); }

std::string SignIn::web_domain() const {
  std::string d = s_.web_origin;
  if (auto p = d.find("://"); p != std::string::npos) d = d.substr(p + 3);
  return d;
}

// Checks the state, trades the provider's code for a verified e-mail, finds the account and hands
// the app a code of this server's own. The session token never passes through the browser; the app
// gets it from exchange.
void SignIn::google_callback(const Request& req, Response& res) {
  std::string state = req.get_param_value("state");
  // Without this prefix there is no signign that the app is waiting, so the answer is a plain
  // page. From here on every outcome, failures included, goes back to the app.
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
  // The prefix is 10 characters long, so this leaves the 43 of the challenge. make_desktop_code
  // receives it with the user, and exchange later brings the verifier.
  std::string challenge = state.substr(10);
  if (req.has_param("error")) return desktop_error(res, "Google sign-in was cancelled.");
  std::string code = req.get_param_value("code");
  if (code.empty() || code.size() > 2048) return desktop_error(res, "Google sign-in failed. Try again.");
  // Without a client id there is nothing to hold the token's audience against.
  if (s_.google_client_id.empty()) return desktop_error(res, "Google sign-in is not configured on this server.");
  auto email = fetch_verified_email(code);
  if (!email) return desktop_error(res, "Google sign-in failed. Try again.");
  // Only looks the account up: a verified e-mail without an account ends in an error, and none is
  // created.
  auto u = store_.user_by_email(*email);
  if (!u) return desktop_error(res, "No Vexal account uses " + *email + ". Create one on " + web_domain() + ".");
  desktop_redirect(res, "code=" + url_encode(accounts_.make_desktop_code(u->id, challenge)));
}

// Exchanges the provider's code at its token endpoint and checks the ID token's claims. The token
// comes straight from the endpoint over TLS, which stands in for the signature check.
std::optional<std::string> SignIn::fetch_verified_email(const std::string& code) {
  // A configured endpoint wins over the development provider, and that one over Google. With the
  // development provider this request normally comes back to this same server while
  // google_callback still waits, so another thread must be free to run dev_token.
  std::string url = !s_.google_token_url.empty() ? s_.google_token_url
                    : s_.dev_identity_provider   ? s_.public_origin + "/dev/oauth/token"
                                                 : std::string("https://oauth2.googleapis.com/token");
  size_t scheme = url.find("://");
  size_t slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  httplib::Client c(url.substr(0, slash));
  c.set_connection_timeout(10, 0);
  c.set_read_timeout(15, 0);
  // Read at each sign-in, so a replaced file takes effect without a restart. A file that cannot be
  // read ends the sign-in; with none configured the secret is sent empty.
  std::string secret;
  if (!s_.google_client_secret_file.empty()) {
    try {
      secret = trim_ascii(read_file(s_.google_client_secret_file));
      common::log::add_secret(secret);
    } catch (...) {
      return std::nullopt;
    }
  }
  httplib::Params form{{"code", code},
                       {"client_id", s_.google_client_id},
                       {"client_secret", secret},
                       {"redirect_uri", s_.web_origin + "/api/auth/google/callback"},
                       {"grant_type", "authorization_code"}};
  auto r = c.Post(slash == std::string::npos ? "/" : url.substr(slash), form);
  if (!r || r->status != 200) {
    common::log::warning("identity provider token endpoint answered " +
                         (r ? std::to_string(r->status) : std::string("nothing")));
    return std::nullopt;
  }
  // Parsing without exceptions turns bad JSON into a discarded value, which is no object. A
  // missing member reads as null below and fails its type check.
  Json j = Json::parse(r->body, nullptr, false);
  if (!j.is_object() || !j["id_token"].is_string()) return std::nullopt;
  std::string idt = j["id_token"].get<std::string>();
  // The claims lie between the two dots: in "aa.bbb.cc" a is 2 and b is 6, so three characters
  // from 3 are taken. The third part may be empty, as in the tokens of dev_token.
  size_t a = idt.find('.'), b = idt.find('.', a == std::string::npos ? 0 : a + 1);
  if (a == std::string::npos || b == std::string::npos) return std::nullopt;
  auto payload = base64url_decode(idt.substr(a + 1, b - a - 1));
  if (!payload) return std::nullopt;
  Json claims = Json::parse(*payload, nullptr, false);
  if (!claims.is_object()) return std::nullopt;
  // The audience may be one string or a list; in a list it is enough that this client is among
  // them.
  bool aud_ok = (claims["aud"].is_string() && claims["aud"] == s_.google_client_id) ||
                (claims["aud"].is_array() && std::find(claims["aud"].begin(), claims["aud"].end(),
                                                       Json(s_.google_client_id)) != claims["aud"].end());
  std::string iss = claims["iss"].is_string() ? claims["iss"].get<std::string>() : "";
  // Google's issuer is accepted with and without the scheme, the development issuer only while
  // that provider is switched on.
  bool iss_ok = iss == "https://accounts.google.com" || iss == "accounts.google.com" ||
                (s_.dev_identity_provider && iss == dev_issuer());
  bool exp_ok = claims["exp"].is_number() && claims["exp"].get<int64_t>() > clock_.now();
  bool verified = claims["email_verified"] == true || claims["email_verified"] == "true";
  if (!aud_ok || !iss_ok || !exp_ok || !verified || !claims["email"].is_string()) return std::nullopt;
  // Normalized as in login, so both ways of signing in name an account by the same form.
  return Accounts::normalize_email(claims["email"].get<std::string>());
}

std::string SignIn::dev_issuer() const { return s_.public_origin + "/dev/oauth"; }

// Both must match exactly, so dev_authorize redirects only to this server's own callback. The
// callback text is the one fetch_verified_email sends; change them together.
bool SignIn::dev_check(const std::string& client_id, const std::string& redirect_uri) const {
  return client_id == s_.google_client_id && redirect_uri == s_.web_origin + "/api/auth/google/callback";
}

void SignIn::dev_authorize_page(const Request& req, Response& res) {
  std::string client_id = req.get_param_value("client_id"), redirect = req.get_param_value("redirect_uri");
  std::string state = req.get_param_value("state");
  if (!dev_check(client_id, redirect)) {
    res.status = 400;
    res.set_content("<!doctype html><p>Unknown client_id or redirect_uri.</p>", "text/html; charset=utf-8");
    return;
  }
  // The values come from the query string or the store, so they are escaped; the names are
  // literals.
  auto hidden = [&](const char* n, const std::string& v) {
    return std::string("<input type=\"hidden\" name=\"") + n + "\" value=\"" + html_escape(v) + "\">";
  };
  std::string common = hidden("client_id", client_id) + hidden("redirect_uri", redirect) + hidden("state", state);
  std::string page =
      "<!doctype html><meta charset=\"utf-8\"><title>Development sign-in</title>"
      "<h1>Development identity provider</h1><p>Choose an account:</p>";
  // One form for each of up to 50 accounts. The forms name no action and so post back to the
  // page's own address.
  for (auto& e : store_.user_emails(50))
    page += "<form method=\"post\">" + common + hidden("email", e) + "<button type=\"submit\">" + html_escape(e) +
            "</button></form>";
  page +=
      "<form method=\"post\">" + common +
      "<input name=\"email\" type=\"email\" placeholder=\"another e-mail\"><button type=\"submit\">Continue</button>"
      "</form><form method=\"post\">" +
      common + hidden("deny", "1") + "<button type=\"submit\">Cancel</button></form>";
  res.set_content(page, "text/html; charset=utf-8");
}

void SignIn::dev_authorize(const Request& req, Response& res) {
  std::string client_id = req.get_param_value("client_id"), redirect = req.get_param_value("redirect_uri");
  std::string state = req.get_param_value("state"), email = trim_ascii(req.get_param_value("email"));
  // Checked again, since the hidden fields of the page come back from the browser and may have
  // changed.
  if (!dev_check(client_id, redirect))
    return answer_error(res, Api::sign_in, common::ErrorKind::invalid, "Unknown client_id or redirect_uri.");
  // An empty e-mail counts as a cancel. The state goes back even so, because google_callback
  // checks it before it looks at the error.
  if (req.get_param_value("deny") == "1" || email.empty()) {
    res.set_redirect(redirect + "?error=access_denied&state=" + url_encode(state), 302);
    return;
  }
  // The grant keeps the redirect with the e-mail, and dev_token compares it with the one sent
  // along with the code.
  std::string code = dev_grants_.issue(email, redirect, clock_.now());
  res.set_redirect(redirect + "?code=" + url_encode(code) + "&state=" + url_encode(state), 302);
}

void SignIn::dev_token(const Request& req, Response& res) {
  std::string code = req.get_param_value("code");
  // Every mismatch, from an unknown code to a wrong grant type, gets the same invalid_grant
  // answer.
  auto g = dev_grants_.redeem(code, clock_.now());
  if (!g || req.get_param_value("client_id") != s_.google_client_id ||
      req.get_param_value("redirect_uri") != g->redirect_uri ||
      req.get_param_value("grant_type") != "authorization_code")
    return send_json(res, 400, dump_json(Json{{"error", "invalid_grant"}}));
  int64_t now = clock_.now();
  OrderedJson header{{"alg", "none"}, {"typ", "JWT"}};
  // These have to pass the checks in fetch_verified_email: issuer, audience, a verified e-mail and
  // an expiry ahead of the clock, here by 600 seconds. The subject is cut from a hash of the
  // e-mail, so one e-mail keeps one subject.
  OrderedJson claims{
      {"iss", dev_issuer()}, {"aud", s_.google_client_id}, {"sub", "dev-" + sha256_hex(g->email).substr(0, 16)},
      {"email", g->email},   {"email_verified", true},     {"iat", now},
      {"exp", now + 600}};
  // The token is unsigned, but the closing dot must stay: fetch_verified_email refuses a token
  // with fewer than two dots.
  std::string id_token = base64url(dump_json(header)) + "." + base64url(dump_json(claims)) + ".";
  OrderedJson out{
      {"access_token", random_token("dev_at_")}, {"id_token", id_token}, {"token_type", "Bearer"}, {"expires_in", 600}};
  send_json(res, 200, dump_json(out));
}

}  // namespace vexal::backend
