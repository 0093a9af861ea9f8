// HTML preparation for the embedded page-file table: script hashes and
// style-nonce placeholders. Shared by the generator and its tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vexal::tools {

struct PreparedPage {
  std::string text;                               // the HTML as it is stored
  std::vector<std::string> inline_script_hashes;  // document order
};

// The content-security-policy hash source of the bytes: 'sha256-<base64>'.
std::string sha256_source(std::string_view bytes);

// Hashes every inline script (a script element without a src attribute) and
// puts the style-nonce placeholder into every inline style element.
PreparedPage html_page(std::string_view html);

}  // namespace vexal::tools
