// Answers a request under the app's own scheme from the embedded page files.
#pragma once

#include "shell/page_files.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vexal::ide::shell {

struct ServedPage {
  std::string path;                                    // the table path that answered
  std::string content_type;                            // goes into the response's own headers
  std::optional<std::string> content_security_policy;  // HTML only
  std::string body;
};

using NonceSource = std::function<std::uint64_t()>;

// `target` is the request's path with any query and fragment ("/a%20b.css?x").
// Nothing when no file answers (not even "/index.html").
std::optional<ServedPage> serve_page_request(const PageFileTable& table, std::string_view policy,
                                             std::string_view target, const NonceSource& nonce);

// "text/html", "text/javascript", ... from the bytes where recognisable, else the path.
std::string page_content_type(std::string_view path, std::string_view body);

}  // namespace vexal::ide::shell
