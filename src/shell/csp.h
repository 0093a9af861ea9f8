// Content security policy text: parsing, the per-page extension with hashes
// and nonces, and writing it back out.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vexal::ide::shell {

struct CspDirective {
  std::string name;
  std::vector<std::string> sources;
};

using CspPolicy = std::vector<CspDirective>;

CspPolicy parse_csp(std::string_view text);
// Directives joined by "; ", sources by one space, no trailing ";".
std::string format_csp(const CspPolicy& policy);

// Appends to `directive` (added when missing, with 'self' added when missing)
// one 'nonce-<n>' source per nonce, then the hashes; does nothing when both are empty.
void extend_csp(CspPolicy& policy, std::string_view directive, const std::vector<std::string>& nonces,
                const std::vector<std::string>& hashes);

}  // namespace vexal::ide::shell
