/*
 * Turns policy text into a list of directives, widens one directive for a page, and writes the
 * list back as text. Order and repeated directives are kept, and extend_csp changes only the first
 * directive of the given name.
 */
#include "shell/csp.h"

#include <algorithm>
#include <cctype>

namespace vexal::ide::shell {
namespace {

std::vector<std::string> split_ws(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    size_t start = i;
    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

}  // namespace

CspPolicy parse_csp(std::string_view text) {
  CspPolicy policy;
  size_t start = 0;
  // The bound is <= because start may equal the size, where substr still gives an empty piece: for
  // "a;" the second round starts at 2, finds no words and adds nothing, then start becomes 3 and
  // the loop ends.
  while (start <= text.size()) {
    size_t end = text.find(';', start);
    if (end == std::string_view::npos) end = text.size();
    auto words = split_ws(text.substr(start, end - start));
    if (!words.empty()) {
      CspDirective d{words.front(), {words.begin() + 1, words.end()}};
      policy.push_back(std::move(d));
    }
    start = end + 1;
  }
  return policy;
}

std::string format_csp(const CspPolicy& policy) {
  std::string out;
  for (const auto& d : policy) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& s : d.sources) {
      out += ' ';
      out += s;
    }
  }
  return out;
}

void extend_csp(CspPolicy& policy, std::string_view directive, const std::vector<std::string>& nonces,
                const std::vector<std::string>& hashes) {
  if (nonces.empty() && hashes.empty()) return;
  auto it = std::find_if(policy.begin(), policy.end(), [&](const CspDirective& d) { return d.name == directive; });
  if (it == policy.end()) {
    policy.push_back({std::string(directive), {}});
    // push_back may move the vector's storage, so the iterator is taken again.
    it = policy.end() - 1;
  }
  auto& src = it->sources;
  if (std::find(src.begin(), src.end(), "'self'") == src.end()) src.push_back("'self'");
  for (const auto& n : nonces) src.push_back("'nonce-" + n + "'");
  for (const auto& h : hashes) src.push_back(h);
}

}  // namespace vexal::ide::shell
