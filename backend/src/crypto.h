// Password hashes, two-factor codes and secrets sealed at rest.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/secret.h"

namespace vexal::backend {

// Argon2id cost; tests use the minimum so a sign-in takes milliseconds.
struct PasswordCost {
  unsigned long long ops;
  size_t mem;
  static PasswordCost interactive();
  static PasswordCost minimum();
};

class PasswordHasher {
 public:
  explicit PasswordHasher(PasswordCost cost);
  std::string hash(std::string_view password) const;
  bool verify(std::string_view stored_hash, std::string_view password) const;
  bool needs_rehash(std::string_view stored_hash) const;
  // Verifies against a fixed hash so that an unknown e-mail costs as much as a known one.
  void burn(std::string_view password) const;

 private:
  PasswordCost cost_;
  std::string dummy_hash_;
};

// RFC 6238 with SHA-1, 30-second steps, 6 digits.
std::string totp_code(std::string_view secret, int64_t step);
int64_t totp_step(int64_t unix_seconds);
// The matching step within ±1 of `now_step`, if any.
std::optional<int64_t> totp_match(std::string_view secret, std::string_view code, int64_t now_step);

// XChaCha20-Poly1305 under a 32-byte key; the nonce travels in front of the ciphertext.
std::string seal(std::string_view key, std::string_view plain);
std::optional<std::string> unseal(std::string_view key, std::string_view sealed);

}  // namespace vexal::backend
