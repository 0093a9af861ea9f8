// Which failed sign-ins count against whom, and when a try is refused. The sign-in API and the
// account pages both ask here.
//
// A wrong password counts for the account at that address, for the address (guessing across
// accounts) and for the account (guessing from many addresses). The first limit is small and
// refuses that account at that address only, so a typo streak or a stranger's guesses lock
// nobody out elsewhere. The two wider limits refuse only where the account has not signed in
// before: an address the account signed in from (password and, when on, second factor) within
// `known_for` stays open to it, so strangers cannot lock the owner out, and the colleagues
// behind a busy shared address keep signing in while guesses from it are refused.
#pragma once
#include <cstdint>
#include <string>

#include "window_counter.h"

namespace vexal::backend {

struct SignInLimitSettings {
  int per_account_at_address = 10;
  int per_address = 100;
  int per_account = 30;
  int64_t window = 600;
  int64_t known_for = 30 * 86400;
};

class SignInLimits {
 public:
  // `failures` counts failed tries, `known` the addresses accounts signed in from (kept apart,
  // so a flood of failures cannot sweep out what the owners need).
  SignInLimits(WindowCounter& failures, WindowCounter& known, SignInLimitSettings settings)
      : failures_(failures), known_(known), s_(settings) {}

  // Seconds until `email` may try a password from `address` (0: now). `email` is normalized.
  int64_t password_wait(const std::string& email, const std::string& address, int64_t now);
  void password_failed(const std::string& email, const std::string& address, int64_t now);
  // A whole sign-in succeeded: the address becomes known to the account and its typos there
  // are forgiven.
  void signed_in(const std::string& email, const std::string& address, int64_t now);

  // Second-factor codes, per address.
  int64_t code_wait(const std::string& address, int64_t now);
  void code_failed(const std::string& address, int64_t now);

  const SignInLimitSettings& settings() const { return s_; }

 private:
  bool known(const std::string& email, const std::string& address, int64_t now);

  WindowCounter& failures_;
  WindowCounter& known_;
  SignInLimitSettings s_;
};

}  // namespace vexal::backend
