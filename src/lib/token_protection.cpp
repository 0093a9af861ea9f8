/*
 * Turns a token into prefixed base64 text sealed with XChaCha20-Poly1305, and turns such text back
 * into the token. Both directions read one key file through load_key, but only protect_token goes
 * on to load_or_create_key and may write a new key; unprotect_token just reads. The random nonce
 * is stored in front of the ciphertext, so the key file is the one other thing needed to open a
 * value. sodium_ready has to succeed before the other libsodium calls, and both public token
 * functions check it first.
 */
#include "lib/token_protection.h"

#include <sodium.h>

#include <vector>

#include "common/known_folders.h"
#include "common/os_error.h"
#include "common/secure_files.h"

namespace vexal::ide::secrets {
namespace {

// Authenticated along with the ciphertext but not stored in it. Both directions must pass the same
// bytes, so changing this text makes every value sealed before the change fail with
// kUndecryptable.
constexpr std::string_view kAssociatedData = "vexal-ide session token v1";
constexpr std::size_t kKeyBytes = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
constexpr std::size_t kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTagBytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;

// The local static runs sodium_init once, even when several threads arrive first together. The
// call returns 1 when the library is already initialised, hence >= 0; a failure is remembered
// until the process ends.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Reads the key; `missing` tells a missing file from a damaged one.
common::Result<std::string> load_key(bool& missing) {
  missing = false;
  auto path = protection_key_path();
  if (!path) return common::Result<std::string>::fail(path.error);
  std::string key;
  if (auto ec = common::platform::read_private_file(*path, key)) {
    missing = ec.value() == ENOENT;
    return common::Result<std::string>::fail("cannot read the token-protection key: " + common::os_error_text(ec));
  }
  // The cipher takes the key as a bare pointer and reads exactly kKeyBytes from it, so a shorter
  // key would be read past its end. The length is settled here for both callers.
  if (key.size() != kKeyBytes) {
    sodium_memzero(key.data(), key.size());
    return common::Result<std::string>::fail("the token-protection key file is damaged");
  }
  return common::Result<std::string>::ok(std::move(key));
}

// A new key is returned only after it has been written, so no token is sealed under a key that was
// never stored.
common::Result<std::string> load_or_create_key() {
  bool missing = false;
  auto key = load_key(missing);
  if (key) return key;
  auto path = protection_key_path();
  if (!path) return common::Result<std::string>::fail(path.error);
  // A damaged key protects nothing that could still be read: replace it.
  std::string fresh(kKeyBytes, '\0');
  randombytes_buf(fresh.data(), fresh.size());
  if (auto ec = common::platform::create_folders(path->parent_path(), 0700))
    return common::Result<std::string>::fail("cannot create the token-protection key: " + common::os_error_text(ec));
  if (auto ec = common::platform::write_file_replacing(*path, fresh, common::platform::WriteOptions{}))
    return common::Result<std::string>::fail("cannot create the token-protection key: " + common::os_error_text(ec));
  return common::Result<std::string>::ok(std::move(fresh));
}

}  // namespace

// own_folder runs on the parent folder first and its failure becomes the result, so neither a read
// nor a write of the key goes ahead when it refuses the folder.
common::Result<std::filesystem::path> protection_key_path() {
  auto config = common::platform::user_config_folder();
  if (!config) return common::Result<std::filesystem::path>::fail("home dir not found");
  if (auto folder = common::platform::own_folder(*config / "vexal-ide"); !folder)
    return common::Result<std::filesystem::path>::fail(folder.error);
  return common::Result<std::filesystem::path>::ok(*config / "vexal-ide" / "token-protection.key");
}

// substr stops at the end of the text, so a value shorter than the prefix, even an empty one,
// compares unequal instead of throwing.
bool is_protected(std::string_view stored) { return stored.substr(0, kProtectedPrefix.size()) == kProtectedPrefix; }

// The input is not searched for the prefix: sealing an already sealed value adds a second layer,
// and each unprotect_token call takes off one.
common::Result<std::string> protect_token(std::string_view plain) {
  if (!sodium_ready()) return common::Result<std::string>::fail("the crypto library could not start");
  auto key = load_or_create_key();
  if (!key) return common::Result<std::string>::fail(key.error);
  // Room for nonce, ciphertext and tag. The ciphertext is as long as the token, so 5 bytes need 24
  // + 5 + 16 = 45.
  std::vector<unsigned char> sealed(kNonceBytes + plain.size() + kTagBytes);
  // A nonce must not repeat under one key. At 24 bytes a random one is long enough for that
  // without a stored counter, and the same token seals to different text each time.
  randombytes_buf(sealed.data(), kNonceBytes);
  unsigned long long sealed_len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(
      sealed.data() + kNonceBytes, &sealed_len, reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
      reinterpret_cast<const unsigned char*>(kAssociatedData.data()), kAssociatedData.size(), nullptr, sealed.data(),
      reinterpret_cast<const unsigned char*>(key->data()));
  sodium_memzero(key->data(), key->size());
  std::size_t total = kNonceBytes + static_cast<std::size_t>(sealed_len);
  // The length macro counts the closing NUL that sodium_bin2base64 writes: 45 bytes give 61, and
  // the resize below cuts the string to the 60 characters of base64.
  std::string b64(sodium_base64_ENCODED_LEN(total, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(b64.data(), b64.size(), sealed.data(), total, sodium_base64_VARIANT_ORIGINAL);
  b64.resize(std::char_traits<char>::length(b64.c_str()));
  return common::Result<std::string>::ok(std::string(kProtectedPrefix) + b64);
}

common::Result<std::string> unprotect_token(std::string_view stored) {
  if (!is_protected(stored)) return common::Result<std::string>::ok(std::string(stored));
  if (!sodium_ready()) return common::Result<std::string>::fail(std::string(kUndecryptable));
  std::string_view b64 = stored.substr(kProtectedPrefix.size());
  // Decoded data is never longer than its base64 text, so this size is enough.
  std::vector<unsigned char> sealed(b64.size());
  std::size_t sealed_len = 0;
  // With no ignore set and no end pointer, a space, a line break or trailing text makes the
  // decoding fail. The length test keeps the subtraction for the plain size from wrapping below
  // zero; exactly 40 bytes is valid and opens to an empty token.
  if (sodium_base642bin(sealed.data(), sealed.size(), b64.data(), b64.size(), nullptr, &sealed_len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      sealed_len < kNonceBytes + kTagBytes)
    return common::Result<std::string>::fail(std::string(kUndecryptable));
  bool missing = false;
  // load_key and not load_or_create_key: a new key could not open this value.
  auto key = load_key(missing);
  if (!key) return common::Result<std::string>::fail(std::string(kUndecryptable));
  std::string plain(sealed_len - kNonceBytes - kTagBytes, '\0');
  unsigned long long plain_len = 0;
  int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(
      reinterpret_cast<unsigned char*>(plain.data()), &plain_len, nullptr, sealed.data() + kNonceBytes,
      sealed_len - kNonceBytes, reinterpret_cast<const unsigned char*>(kAssociatedData.data()), kAssociatedData.size(),
      sealed.data(), reinterpret_cast<const unsigned char*>(key->data()));
  sodium_memzero(key->data(), key->size());
  // A wrong key and a changed nonce, ciphertext or tag all end here, before any of the output is
  // handed on.
  if (rc != 0) return common::Result<std::string>::fail(std::string(kUndecryptable));
  plain.resize(static_cast<std::size_t>(plain_len));
  return common::Result<std::string>::ok(std::move(plain));
}

}  // namespace vexal::ide::secrets
