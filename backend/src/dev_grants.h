// The codes of the development identity provider: each redeemed once, within a minute, and kept
// by their hash.
#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "util.h"

namespace vexal::backend {

class DevGrants {
 public:
  struct Grant {
    std::string email, redirect_uri;
    int64_t expires_at;
  };

  // A new code that signs `email` in at `redirect_uri`; expired codes are dropped on the way.
  std::string issue(const std::string& email, const std::string& redirect_uri, int64_t now) {
    std::string code = random_token("dev_");
    std::lock_guard lk(m_);
    for (auto it = grants_.begin(); it != grants_.end();)
      it = it->second.expires_at <= now ? grants_.erase(it) : std::next(it);
    grants_[sha256_hex(code)] = {email, redirect_uri, now + 60};
    return code;
  }

  // The grant of `code`, taken (single use): none when unknown, used or expired.
  std::optional<Grant> redeem(const std::string& code, int64_t now) {
    std::lock_guard lk(m_);
    auto it = grants_.find(sha256_hex(code));
    if (it == grants_.end()) return std::nullopt;
    Grant g = it->second;
    grants_.erase(it);
    if (g.expires_at <= now) return std::nullopt;
    return g;
  }

 private:
  std::mutex m_;
  std::map<std::string, Grant> grants_;  // by the code's hash
};

}  // namespace vexal::backend
