// Accounts, bearer tokens, two-factor sign-in and the desktop code exchange.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "crypto.hpp"
#include "store.hpp"
#include "util.hpp"

namespace vexal {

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
  // In seconds, as 86400 is one day: 30 * 86400 is 2,592,000. The idle limit is well below the 180
  // days of kTokenAbsolute, so both limits can matter to one token.
  static constexpr int64_t kTokenIdle = 30 * 86400;
  static constexpr int64_t kTokenAbsolute = 180 * 86400;
  static constexpr int64_t kPendingTtl = 300;
  static constexpr int kPendingAttempts = 5;
  static constexpr int64_t kDesktopCodeTtl = 120;

  // Only references to the store and the clock are kept, so both must outlive this object; the
  // data key is taken by value.
  Accounts(Store& store, const Clock& clock, PasswordCost cost, std::string data_key);

  static bool valid_plan(const std::string& plan);
  static std::string normalize_email(const std::string& email);
  static Json user_json(const User& u);

  // Throws std::invalid_argument with a message for the user.
  User create_user(const std::string& email, const std::string& name, const std::string& plan,
                   const std::string& password);
  std::string issue_token(int64_t user_id);
  // An empty optional stands for no account, so test the result before reading the User.
  std::optional<User> authenticate(const std::string& bearer);

  struct LoginResult {
    // Starts as Invalid, so a result returned with nothing filled in reads as a refused sign-in,
    // not an accepted one.
    enum class Kind { Ok, NeedsSecondFactor, Invalid } kind = Kind::Invalid;
    SignedIn session;
    std::string temp_token;
  };
  LoginResult login(const std::string& email, const std::string& password);

  struct SecondFactorResult {
    // Starts as Expired, so an untouched result cannot pass for a finished sign-in.
    enum class Kind { Ok, InvalidCode, Expired } kind = Kind::Expired;
    SignedIn session;
  };
  SecondFactorResult login_second_factor(const std::string& temp_token, const std::string& code);

  TotpSetup enable_totp(int64_t user_id, const std::string& email);
  void disable_totp(int64_t user_id);

  std::string make_desktop_code(int64_t user_id, const std::string& challenge);
  std::optional<SignedIn> exchange_desktop_code(const std::string& code, const std::string& verifier);

  static bool valid_verifier(const std::string& verifier);
  static std::string pkce_challenge(const std::string& verifier);

 private:
  std::string backup_mac(const std::string& code) const;
  std::optional<std::string> totp_secret(const User& u) const;

  // Being references, these two members also rule out assigning one Accounts to another.
  Store& store_;
  const Clock& clock_;
  PasswordHasher hasher_;
  std::string data_key_;
};

}  // namespace vexal
