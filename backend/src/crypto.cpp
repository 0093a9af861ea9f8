/*
 * Hashes and checks passwords, computes and matches time-based codes, and seals small secrets with
 * authenticated encryption. Password hashing and verifying both pass through one process-wide gate
 * that limits how many run together. Constructing a PasswordHasher initialises libsodium, so one
 * should exist before the other libsodium calls here are used. Sealing and unsealing share a
 * layout of nonce, ciphertext and tag.
 */
#include "crypto.h"

#include <sodium.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "util.h"

namespace vexal::backend {

PasswordCost PasswordCost::interactive() {
  return {crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE};
}
PasswordCost PasswordCost::minimum() { return {crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN}; }

namespace {
// Each hash takes tens of MiB; bound how many run at once so a burst of sign-ins cannot exhaust memory.
class HashGate {
 public:
  // hardware_concurrency may return 0 when the count is unknown; without the minimum of one slot,
  // every acquire would then wait forever.
  HashGate() : free_(std::max(1u, std::thread::hardware_concurrency())) {}
  void acquire() {
    std::unique_lock lk(m_);
    cv_.wait(lk, [&] { return free_ > 0; });
    --free_;
  }
  // Notifies after unlocking, so the woken thread doesn't run straight into a held mutex.
  void release() {
    {
      std::lock_guard lk(m_);
      ++free_;
    }
    cv_.notify_one();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  unsigned free_;
};
// Shared by all PasswordHasher objects, so the limit covers the process and not each object.
HashGate& gate() {
  static HashGate g;
  return g;
}
// Gives the slot back on every exit, including the throw in hash.
struct GateHold {
  GateHold() { gate().acquire(); }
  ~GateHold() { gate().release(); }
};
}  // namespace

PasswordHasher::PasswordHasher(PasswordCost cost) : cost_(cost) {
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
  // Needs cost_ and libsodium ready, as it runs a full hash at the configured cost. The random
  // password is not kept.
  dummy_hash_ = hash(base64url(random_bytes(16)));
}

std::string PasswordHasher::hash(std::string_view password) const {
  GateHold hold;
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(out, password.data(), password.size(), cost_.ops, cost_.mem) != 0)
    throw std::runtime_error("out of memory while hashing a password");
  // The text carries its own salt and cost, which is why verify needs neither.
  return out;
}

bool PasswordHasher::verify(std::string_view stored, std::string_view password) const {
  GateHold hold;
  // The copy supplies the terminating NUL that libsodium expects and a string_view doesn't
  // promise.
  std::string s(stored);
  return crypto_pwhash_str_verify(s.c_str(), password.data(), password.size()) == 0;
}

// Also true for a string libsodium can't parse, not only for one made at another cost.
bool PasswordHasher::needs_rehash(std::string_view stored) const {
  std::string s(stored);
  return crypto_pwhash_str_needs_rehash(s.c_str(), cost_.ops, cost_.mem) != 0;
}

void PasswordHasher::burn(std::string_view password) const { (void)verify(dummy_hash_, password); }

int64_t totp_step(int64_t unix_seconds) { return unix_seconds / 30; }

std::string totp_code(std::string_view secret, int64_t step) {
  unsigned char msg[8];
  uint64_t v = static_cast<uint64_t>(step);
  for (int i = 7; i >= 0; --i) {
    // Fills from the end because the counter is hashed in big-endian order.
    msg[i] = static_cast<unsigned char>(v & 0xff);
    v >>= 8;
  }
  std::string mac = hmac_sha1(secret, std::string_view(reinterpret_cast<char*>(msg), 8));
  // The low four bits give an offset of 0 to 15, so the four bytes read end at index 18 at most,
  // within the 20-byte MAC. Masking the first with 0x7f keeps the value to 31 bits.
  int off = static_cast<unsigned char>(mac[19]) & 0x0f;
  uint32_t bin = ((static_cast<unsigned char>(mac[off]) & 0x7f) << 24) |
                 (static_cast<unsigned char>(mac[off + 1]) << 16) | (static_cast<unsigned char>(mac[off + 2]) << 8) |
                 static_cast<unsigned char>(mac[off + 3]);
  char buf[8];
  // Leading zeros count: 1234 becomes "001234".
  std::snprintf(buf, sizeof buf, "%06u", bin % 1000000u);
  return buf;
}

std::optional<int64_t> totp_match(std::string_view secret, std::string_view code, int64_t now_step) {
  if (code.size() != 6) return std::nullopt;
  std::optional<int64_t> found;
  // Check every candidate so the time taken does not depend on which one matched.
  for (int64_t d = -1; d <= 1; ++d) {
    // The comparison stands before !found, so it still runs after a match; the earliest matching
    // step is kept.
    if (common::secret_equals(totp_code(secret, now_step + d), code) && !found) found = now_step + d;
  }
  return found;
}

// The key must be 32 bytes. The result is 40 bytes longer than the input: a 24-byte nonce and a
// 16-byte tag.
std::string seal(std::string_view key, std::string_view plain) {
  std::string nonce = random_bytes(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
  std::string out(plain.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES, '\0');
  unsigned long long len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(reinterpret_cast<unsigned char*>(out.data()), &len,
                                             reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                                             nullptr, 0, nullptr, reinterpret_cast<const unsigned char*>(nonce.data()),
                                             reinterpret_cast<const unsigned char*>(key.data()));
  out.resize(len);
  return nonce + out;
}

std::optional<std::string> unseal(std::string_view key, std::string_view sealed) {
  const size_t nb = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
  // Checked first, since the size subtraction below would wrap around on shorter input.
  if (key.size() != crypto_aead_xchacha20poly1305_ietf_KEYBYTES ||
      sealed.size() < nb + crypto_aead_xchacha20poly1305_ietf_ABYTES)
    return std::nullopt;
  std::string out(sealed.size() - nb, '\0');
  unsigned long long len = 0;
  // A wrong key or a changed byte fails the tag check and gives nullopt; a sealed empty string
  // gives an empty string.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(out.data()), &len, nullptr,
                                                 reinterpret_cast<const unsigned char*>(sealed.data() + nb),
                                                 sealed.size() - nb, nullptr, 0,
                                                 reinterpret_cast<const unsigned char*>(sealed.data()),
                                                 reinterpret_cast<const unsigned char*>(key.data())) != 0)
    return std::nullopt;
  out.resize(len);
  return out;
}

}  // namespace vexal::backend
