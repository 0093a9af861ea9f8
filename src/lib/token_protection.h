// Protection of secrets at rest for the current user: XChaCha20-Poly1305
// under a 32-byte key file that lives apart from the data it protects, in
// <config>/vexal-ide/token-protection.key ($XDG_CONFIG_HOME, else ~/.config),
// folder 0700, file 0600. Only a write creates the key.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/command_result.h"

namespace vexal::ide::secrets {

// A protected value is this prefix followed by base64(nonce | ciphertext | tag).
inline constexpr std::string_view kProtectedPrefix = "vexal-protected:v1:";
inline constexpr std::string_view kUndecryptable =
    "the stored session token cannot be decrypted for this user; sign in again";

common::Result<std::filesystem::path> protection_key_path();

bool is_protected(std::string_view stored);

// Encrypts a token, creating the key file when it is missing or damaged.
common::Result<std::string> protect_token(std::string_view plain);

// A plain (unprotected) value is returned unchanged; a protected one is
// decrypted, and a value that does not decrypt fails with kUndecryptable:
// it is never taken as a plain token.
common::Result<std::string> unprotect_token(std::string_view stored);

}  // namespace vexal::ide::secrets
