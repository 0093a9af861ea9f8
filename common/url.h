// The one URL parser of the three programs: scheme://[userinfo@]host[:port][/path][?query][#fragment].
// A host holding ':' or '[' outside the bracketed IPv6 form, white space, '/' or '\' is
// refused, so what is checked is what a client connects to.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace vexal::common::url {

struct Url {
  std::string scheme;    // lower case
  std::string userinfo;  // before '@', usually empty
  std::string host;      // without brackets
  std::optional<std::uint16_t> port;
  std::string path_query = "/";  // starts with "/"

  // The port given, else 443 for https and 80 for the rest.
  int effective_port() const;
  // scheme://host:port, brackets kept for IPv6, as an HTTP client takes it.
  std::string origin() const;
  // path_query without the query and fragment.
  std::string path() const;
};

Result<Url> parse(std::string_view text);

// Resolves a reference (absolute URL, absolute path or relative path) against a base URL.
std::string resolve(const Url& base, std::string_view ref);

}  // namespace vexal::common::url
