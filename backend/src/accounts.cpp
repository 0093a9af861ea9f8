/*
 * Creates accounts, signs them in and manages their passwords and two-factor secrets, with lasting
 * state in the store and the time taken from the given clock. login checks the password and either
 * issues a token or, with two-factor on, a temporary one that login_second_factor exchanges for a
 * real token against a code. Later requests bring that token to authenticate. The store gets
 * tokens as hashes, backup codes as MACs and the two-factor secret sealed, the last two under the
 * data key. Changing the password or two-factor sign-in also ends the account's other sign-ins.
 */
#include "accounts.h"

#include <regex>
#include <stdexcept>

namespace vexal::backend {
namespace {

// Text every store keeps as it is (PostgreSQL holds no NUL character and only UTF-8).
bool storable_text(const std::string& s) { return s.find('\0') == std::string::npos && common::text::is_valid_utf8(s); }

// The upper bound keeps the hashing work small and must agree with the 1024 in login and
// verify_password, which turn down longer input unhashed. Raised here alone, it would allow
// passwords that can't sign in.
common::Result<void> check_password_rules(const std::string& password) {
  if (password.size() < 8)
    return common::Result<void>::fail("the password needs at least 8 characters", common::ErrorKind::invalid);
  if (password.size() > 1024)
    return common::Result<void>::fail("the password is longer than 1024 characters", common::ErrorKind::invalid);
  return common::Result<void>::ok();
}

}  // namespace

// The body reads data_key_ because data_key has been moved from. A node with another key could
// neither open the sealed secrets nor match the backup codes, so it stops at the start.
Accounts::Accounts(Store& store, const Clock& clock, PasswordCost cost, std::string data_key)
    : store_(store), clock_(clock), hasher_(cost), data_key_(std::move(data_key)) {
  // A check value of the key, not the key: the first node to start keeps it in the database.
  const std::string check = hex(hmac_sha256(data_key_, "vexal-backend data key check"));
  if (!common::secret_equals(store_.keep_data_key_check(check), check))
    throw std::runtime_error(
        "the data key file is not the one this database's two-factor secrets were sealed with: give this node a "
        "copy of the key file the other nodes use (--data-key-file)");
}

// The digits and period here must match what check_second_factor accepts, or the codes of an
// authenticator set up from this link would fail.
std::string Accounts::totp_uri(const std::string& email, const std::string& secret_base32) {
  return "otpauth://totp/Vexal:" + url_encode(email) + "?secret=" + secret_base32 +
         "&issuer=Vexal&algorithm=SHA1&digits=6&period=30";
}

bool Accounts::valid_plan(const std::string& p) {
  return p == "free" || p == "pro" || p == "team" || p == "admin" || p == "enterprise";
}

std::string Accounts::normalize_email(const std::string& email) { return lower_ascii(trim_ascii(email)); }

// The id goes out as text because JavaScript numbers are exact only up to 2^53. The password hash
// and two-factor fields stay out.
Json Accounts::user_json(const User& u) {
  return Json{{"id", std::to_string(u.id)}, {"email", u.email}, {"name", u.name}, {"plan", u.plan}};
}

// The cheap checks run first and the costly hash last. Whether the address is taken is learned
// from the insert itself, not from a lookup before it that another request could overtake.
common::Result<User> Accounts::create_user(const std::string& email_in, const std::string& name,
                                           const std::string& plan, const std::string& password) {
  using R = common::Result<User>;
  std::string email = normalize_email(email_in);
  static const std::regex kEmail(R"(^[^@\s]+@[^@\s]+\.[^@\s]+$)");
  if (email.size() > 254 || !std::regex_match(email, kEmail) || !storable_text(email))
    return R::fail("not an e-mail address: " + email, common::ErrorKind::invalid);
  if (!storable_text(name))
    return R::fail("the name must be UTF-8 text without NUL characters", common::ErrorKind::invalid);
  if (!valid_plan(plan))
    return R::fail("plan must be one of free, pro, team, admin, enterprise", common::ErrorKind::invalid);
  if (auto rules = check_password_rules(password); !rules) return R::fail(rules.error, rules.kind);
  User u;
  u.email = email;
  u.name = name;
  u.plan = plan;
  u.password_hash = hasher_.hash(password);
  u.created_at = clock_.now();
  auto made = store_.create_user(u);
  if (!made) return R::fail("an account with the e-mail " + email + " already exists", common::ErrorKind::refused);
  return R::ok(std::move(*made));
}

// The caller gets the only plain copy of the token, which can't be recovered from the stored hash.
std::string Accounts::issue_token(int64_t user_id) {
  std::string token = random_token("vxs_");
  int64_t now = clock_.now();
  store_.put_token(sha256_hex(token), TokenRecord{user_id, now, now, now + kTokenAbsolute});
  return token;
}

// An empty result means the text can't be a token; callers test for that before going on.
std::string Accounts::token_hash(const std::string& bearer) {
  return bearer.empty() || bearer.size() > 512 ? std::string() : sha256_hex(bearer);
}

std::optional<User> Accounts::authenticate(const std::string& bearer) {
  std::string h = token_hash(bearer);
  if (h.empty()) return std::nullopt;
  return accept(bearer, store_.token_user(h));
}

// Takes a lookup already made, and hashes the bearer again because the store's delete and touch go
// by the hash.
std::optional<User> Accounts::accept(const std::string& bearer, const std::optional<TokenUser>& found) {
  std::string h = token_hash(bearer);
  if (h.empty() || !found) return std::nullopt;
  const TokenRecord& t = found->token;
  int64_t now = clock_.now();
  // Two limits apply, a fixed end and a time without use; reaching either exactly already ends the
  // sign-in.
  if (now >= t.expires_at || now >= t.last_used_at + kTokenIdle) {
    store_.delete_token(h);
    return std::nullopt;
  }
  // The saved time can lag by up to an hour: uses at 0 and 3000 seconds leave it at 0, one at 3600
  // moves it. The idle limit counts from the saved time.
  if (now - t.last_used_at >= 3600) store_.touch_token(h, now);  // at most hourly
  return found->user;
}

void Accounts::revoke_token(const std::string& bearer) {
  if (!bearer.empty() && bearer.size() <= 512) store_.delete_token(sha256_hex(bearer));
}

// An overlong password can't be right, as the rules refuse it, but some hashing is still done so
// that the answer doesn't come back at once.
bool Accounts::verify_password(const User& u, const std::string& password) {
  if (password.size() > 1024) {
    hasher_.burn("x");
    return false;
  }
  return hasher_.verify(u.password_hash, password);
}

// Does not ask for the old password; the caller must have checked it. The new hash is saved before
// the sign-ins end, so the old password can't open another one in between.
common::Result<void> Accounts::set_password(int64_t user_id, const std::string& password,
                                            const std::string& keep_bearer) {
  if (auto rules = check_password_rules(password); !rules) return rules;
  store_.set_password_hash(user_id, hasher_.hash(password));
  end_other_sign_ins(user_id, keep_bearer);
  return common::Result<void>::ok();
}

// A token that outlived the change of what it was won with would keep a thief signed in.
void Accounts::end_other_sign_ins(int64_t user_id, const std::string& keep_bearer) {
  // The same bounds as in token_hash, so a bearer that could not have signed in is not kept.
  const bool keep = !keep_bearer.empty() && keep_bearer.size() <= 512;
  store_.revoke_other_sign_ins(user_id, keep ? sha256_hex(keep_bearer) : std::string());
}

Accounts::LoginResult Accounts::login(const std::string& email, const std::string& password) {
  LoginResult r;
  if (password.size() > 1024) {
    hasher_.burn("x");
    return r;
  }
  auto u = store_.user_by_email(normalize_email(email));
  if (!u) {
    hasher_.burn(password);  // the same work as a wrong password
    return r;
  }
  if (!hasher_.verify(u->password_hash, password)) return r;
  // Only here is the plain password at hand after a match, so older hashes move to the current
  // cost as people sign in.
  if (hasher_.needs_rehash(u->password_hash)) store_.set_password_hash(u->id, hasher_.hash(password));
  if (u->totp_enabled) {
    r.kind = LoginResult::Kind::NeedsSecondFactor;
    r.temp_token = random_token("vxt_");
    // Saved under its hash with a deadline and no wrong tries yet.
    store_.put_pending(sha256_hex(r.temp_token), PendingSignIn{u->id, clock_.now() + kPendingTtl, 0});
    return r;
  }
  r.kind = LoginResult::Kind::Ok;
  r.session = {issue_token(u->id), *u};
  return r;
}

Accounts::SecondFactorResult Accounts::login_second_factor(const std::string& temp, const std::string& code_in) {
  SecondFactorResult r;
  if (temp.empty() || temp.size() > 512) return r;
  std::string h = sha256_hex(temp);
  auto p = store_.pending(h);
  int64_t now = clock_.now();
  // A token past its time or its tries is removed here, so the next attempt finds nothing.
  if (!p || now >= p->expires_at || p->attempts >= kPendingAttempts) {
    if (p) store_.delete_pending(h);
    return r;
  }
  auto u = store_.user_by_id(p->user_id);
  if (!u) {
    store_.delete_pending(h);
    return r;
  }
  if (!check_second_factor(*u, code_in)) {
    // Tests the count that the store returns, not p->attempts, since other tries may have run
    // since that was read.
    if (store_.bump_pending_attempts(h) >= kPendingAttempts) store_.delete_pending(h);
    r.kind = SecondFactorResult::Kind::InvalidCode;
    return r;
  }
  // Removed before the real token is issued, so the temporary one works once.
  store_.delete_pending(h);
  r.kind = SecondFactorResult::Kind::Ok;
  r.session = {issue_token(u->id), *u};
  return r;
}

// Spaces and dashes are dropped, so "123 456" is read as an authenticator code. Six digits are
// tried only as that; backup codes have ten characters, so the two don't collide. Success uses the
// code up.
bool Accounts::check_second_factor(const User& u, const std::string& code_in) {
  std::string code;
  for (char c : code_in)
    if (c != ' ' && c != '-') code += c;
  const int64_t now = clock_.now();
  bool digits = code.size() == 6 && std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (digits) {
    auto secret = totp_secret(u);
    if (!secret) return false;
    auto step = totp_match(*secret, code, totp_step(now));
    // A match is not enough: the store must also accept the step as new, which stops a code from
    // being used twice.
    return step && store_.advance_totp_step(u.id, *step);
  }
  return !code.empty() && code.size() <= 64 && store_.use_backup_code(u.id, backup_mac(code), now);
}

// Derives a separate key from the data key for this use. Lower-casing lets a code typed in
// capitals match, as store_totp makes them in lower case.
std::string Accounts::backup_mac(const std::string& code) const {
  return hex(hmac_sha256(hmac_sha256(data_key_, "backup-codes"), lower_ascii(code)));
}

std::optional<std::string> Accounts::totp_secret(const User& u) const {
  if (!u.totp_enabled || u.totp_secret_sealed.empty()) return std::nullopt;
  return unseal(data_key_, u.totp_secret_sealed);
}

// Saves nothing. The 20 bytes become 32 base32 characters, the size that enable_totp_with insists
// on.
TotpSetup Accounts::new_totp(const std::string& email) const {
  TotpSetup s;
  s.secret_base32 = base32(random_bytes(20));
  s.uri = totp_uri(email, s.secret_base32);
  return s;
}

// Takes the raw secret, not its base32 text. The plain backup codes exist only in the returned
// list.
std::vector<std::string> Accounts::store_totp(int64_t user_id, const std::string& secret) {
  std::vector<std::string> codes, macs;
  for (int i = 0; i < 10; ++i) {
    // 7 bytes are 56 bits, enough for the 10 characters kept, which carry 50 bits.
    std::string c = lower_ascii(base32(random_bytes(7)).substr(0, 10));
    macs.push_back(backup_mac(c));
    codes.push_back(c);
  }
  store_.set_totp(user_id, seal(data_key_, secret), true);
  store_.replace_backup_codes(user_id, macs);
  return codes;
}

// Turns two-factor on without asking for a code and ends all sign-ins, as it has no bearer to
// keep.
TotpSetup Accounts::enable_totp(int64_t user_id, const std::string& email) {
  TotpSetup s = new_totp(email);
  s.backup_codes = store_totp(user_id, *base32_decode(s.secret_base32));
  end_other_sign_ins(user_id, "");
  return s;
}

// Nothing is written until the code matches the given key, so a failed try leaves the account as
// it was.
std::optional<std::vector<std::string>> Accounts::enable_totp_with(int64_t user_id, const std::string& secret_base32,
                                                                   const std::string& code_in,
                                                                   const std::string& keep_bearer) {
  auto secret = base32_decode(secret_base32);
  if (!secret || secret->size() != 20) return std::nullopt;
  std::string code;
  for (char c : code_in)
    if (c != ' ' && c != '-') code += c;
  auto step = totp_match(*secret, code, totp_step(clock_.now()));
  if (!step) return std::nullopt;
  auto codes = store_totp(user_id, *secret);
  // The confirming code cannot sign in a second time.
  store_.advance_totp_step(user_id, *step);
  end_other_sign_ins(user_id, keep_bearer);
  return codes;
}

// The caller must have checked a code first. The backup codes go with the secret, so none outlives
// it.
void Accounts::disable_totp(int64_t user_id, const std::string& keep_bearer) {
  store_.set_totp(user_id, "", false);
  store_.replace_backup_codes(user_id, {});
  end_other_sign_ins(user_id, keep_bearer);
}

// The challenge is kept with the code, so the code alone can't be exchanged without the verifier
// behind it.
std::string Accounts::make_desktop_code(int64_t user_id, const std::string& challenge) {
  std::string code = random_token("vxc_");
  store_.put_desktop_code(sha256_hex(code), DesktopCode{user_id, challenge, clock_.now() + kDesktopCodeTtl});
  return code;
}

bool Accounts::valid_verifier(const std::string& v) {
  static const std::regex kVerifier("^[A-Za-z0-9._~-]{43,128}$");
  return std::regex_match(v, kVerifier);
}

std::string Accounts::pkce_challenge(const std::string& verifier) { return base64url(sha256(verifier)); }

// Taking the code before the other checks means two exchanges can't both go through, and each
// failure needs a new code.
std::optional<SignedIn> Accounts::exchange_desktop_code(const std::string& code, const std::string& verifier) {
  if (code.empty() || code.size() > 512) return std::nullopt;
  // The code is gone after this, whatever the outcome: a wrong verifier burns it.
  auto c = store_.take_desktop_code(sha256_hex(code));
  if (!c) return std::nullopt;
  if (clock_.now() >= c->expires_at) return std::nullopt;
  if (!valid_verifier(verifier)) return std::nullopt;
  if (!common::secret_equals(pkce_challenge(verifier), c->challenge)) return std::nullopt;
  auto u = store_.user_by_id(c->user_id);
  if (!u) return std::nullopt;
  return SignedIn{issue_token(u->id), *u};
}

}  // namespace vexal::backend
