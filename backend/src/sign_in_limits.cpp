/*
 * Turns failed tries into waiting times by keeping keyed counts in two window counters.
 * password_wait and code_wait count nothing: the caller asks them before checking a credential,
 * then reports the outcome through password_failed, code_failed or signed_in. A wait and its
 * matching failure must build the same key with the same window and limit, or the failure goes
 * unseen.
 */
#include "sign_in_limits.h"

#include <algorithm>

namespace vexal::backend {
namespace {

// Keys name their kind first, so an e-mail cannot pass for an address; "\n" cannot occur in
// either half of a pair.
std::string pair_key(const char* kind, const std::string& email, const std::string& address) {
  return std::string(kind) + email + "\n" + address;
}

}  // namespace

bool SignInLimits::known(const std::string& email, const std::string& address, int64_t now) {
  return known_.read(pair_key("signed-in:", email, address), now, s_.known_for, 1).count > 0;
}

int64_t SignInLimits::password_wait(const std::string& email, const std::string& address, int64_t now) {
  auto wait = [&](const std::string& key, int limit) {
    return seconds_until_allowed(failures_.read(key, now, s_.window, limit), now, s_.window, limit);
  };
  int64_t w = wait(pair_key("account@address:", email, address), s_.per_account_at_address);
  // With the defaults, 100 failures from a shared address do not delay a known pair; only its own
  // count can.
  if (known(email, address, now)) return w;
  w = std::max(w, wait("address:" + address, s_.per_address));
  // The longest wait wins, since a try must pass all three limits.
  return std::max(w, wait("account:" + email, s_.per_account));
}

void SignInLimits::password_failed(const std::string& email, const std::string& address, int64_t now) {
  failures_.count(pair_key("account@address:", email, address), now, s_.window, s_.per_account_at_address);
  failures_.count("address:" + address, now, s_.window, s_.per_address);
  failures_.count("account:" + email, now, s_.window, s_.per_account);
}

void SignInLimits::signed_in(const std::string& email, const std::string& address, int64_t now) {
  known_.count(pair_key("signed-in:", email, address), now, s_.known_for, 1);
  // The address and account counts stay, so signing in to one account does not clear guesses made
  // at others.
  failures_.reset(pair_key("account@address:", email, address));
}

int64_t SignInLimits::code_wait(const std::string& address, int64_t now) {
  const std::string key = "second-factor@address:" + address;
  return seconds_until_allowed(failures_.read(key, now, s_.window, s_.per_account_at_address), now, s_.window,
                               s_.per_account_at_address);
}

void SignInLimits::code_failed(const std::string& address, int64_t now) {
  failures_.count("second-factor@address:" + address, now, s_.window, s_.per_account_at_address);
}

}  // namespace vexal::backend
