// Accounts, bearer tokens, two-factor sign-in and the desktop code exchange.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "crypto.h"
#include "store.h"
#include "util.h"

namespace vexal::backend {

struct TotpSetup {
  std::string secret_base32, uri;
  std::vector<std::string> backup_codes;
};

struct SignedIn {
  std::string token;
  User user;
};

class Accounts {
 public:
  static constexpr int64_t kTokenIdle = 30 * 86400;
  static constexpr int64_t kTokenAbsolute = 180 * 86400;
  static constexpr int64_t kPendingTtl = 300;
  static constexpr int kPendingAttempts = 5;
  static constexpr int64_t kDesktopCodeTtl = 120;

  // Throws when the database's secrets were sealed with another data key (a node given a key
  // file of its own rather than the copy the others use).
  Accounts(Store& store, const Clock& clock, PasswordCost cost, std::string data_key);

  static bool valid_plan(const std::string& plan);
  // The otpauth:// link of a two-factor secret, for authenticator apps.
  static std::string totp_uri(const std::string& email, const std::string& secret_base32);
  static std::string normalize_email(const std::string& email);
  static Json user_json(const User& u);

  // The new account, or what is wrong (invalid: the e-mail, name, plan or password; refused: the
  // e-mail has an account) in words for the user.
  common::Result<User> create_user(const std::string& email, const std::string& name, const std::string& plan,
                                   const std::string& password);
  std::string issue_token(int64_t user_id);
  std::optional<User> authenticate(const std::string& bearer);
  // The account of `bearer` from its record read already (`found`, by the token's hash): none when
  // there is no such token or it expired or sat idle too long (it is then deleted).
  std::optional<User> accept(const std::string& bearer, const std::optional<TokenUser>& found);
  // The hash a token is stored by, or "" for what cannot be a token.
  static std::string token_hash(const std::string& bearer);
  // The token stops working (a sign-out).
  void revoke_token(const std::string& bearer);

  // Whether `password` is the account's; the same work whatever the answer.
  bool verify_password(const User& u, const std::string& password);
  // What is wrong with the password (invalid) in words for the user, or done: the account's other
  // sign-ins end (Store::revoke_other_sign_ins): every token but `keep_bearer`'s, which is the
  // page's that made the change (none from the command line).
  common::Result<void> set_password(int64_t user_id, const std::string& password, const std::string& keep_bearer = "");

  struct LoginResult {
    enum class Kind { Ok, NeedsSecondFactor, Invalid } kind = Kind::Invalid;
    SignedIn session;
    std::string temp_token;
  };
  LoginResult login(const std::string& email, const std::string& password);

  struct SecondFactorResult {
    enum class Kind { Ok, InvalidCode, Expired } kind = Kind::Expired;
    SignedIn session;
  };
  SecondFactorResult login_second_factor(const std::string& temp_token, const std::string& code);

  // Turns two-factor on at once (the administrator's command); every sign-in of the account ends.
  TotpSetup enable_totp(int64_t user_id, const std::string& email);
  // A new secret for the user to add to an authenticator; nothing is stored
  // until enable_totp_with confirms it (no backup codes yet).
  TotpSetup new_totp(const std::string& email) const;
  // Turns two-factor on with `secret_base32` once `code` is a current code of
  // it; the backup codes, or nothing when the code does not match. The other sign-ins end as
  // with set_password.
  std::optional<std::vector<std::string>> enable_totp_with(int64_t user_id, const std::string& secret_base32,
                                                           const std::string& code,
                                                           const std::string& keep_bearer = "");
  // The other sign-ins end as with set_password.
  void disable_totp(int64_t user_id, const std::string& keep_bearer = "");
  // A current authenticator code (each used once) or an unused backup code.
  bool check_second_factor(const User& u, const std::string& code);

  std::string make_desktop_code(int64_t user_id, const std::string& challenge);
  std::optional<SignedIn> exchange_desktop_code(const std::string& code, const std::string& verifier);

  static bool valid_verifier(const std::string& verifier);
  static std::string pkce_challenge(const std::string& verifier);

 private:
  std::string backup_mac(const std::string& code) const;
  std::vector<std::string> store_totp(int64_t user_id, const std::string& secret);
  std::optional<std::string> totp_secret(const User& u) const;
  void end_other_sign_ins(int64_t user_id, const std::string& keep_bearer);

  Store& store_;
  const Clock& clock_;
  PasswordHasher hasher_;
  std::string data_key_;
};

}  // namespace vexal::backend
