/*
 * Maps a request target to an embedded file and prepares it for the page. serve_page_request
 * normalises the path, tries a few table paths in turn and takes the first that decodes. An HTML
 * body then gets its nonces, and the same nonces go into the policy returned with it, so the two
 * have to be sent together.
 */
#include "shell/serving.h"

#include "common/encoding.h"
#include "shell/csp.h"

#include <array>
#include <utility>

namespace vexal::ide::shell {
namespace {

// Replaces every placeholder with a fresh nonce; returns the nonces in text order.
std::vector<std::string> fill_nonces(std::string& text, std::string_view placeholder, const NonceSource& nonce) {
  std::vector<std::string> nonces;
  size_t pos = 0;
  while ((pos = text.find(placeholder, pos)) != std::string::npos) {
    std::string n = std::to_string(nonce());
    text.replace(pos, placeholder.size(), n);
    // Continues behind the inserted nonce, so each placeholder gets its own and the new text is
    // not searched again.
    pos += n.size();
    nonces.push_back(std::move(n));
  }
  return nonces;
}

bool ends_with(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

}  // namespace

std::string page_content_type(std::string_view path, std::string_view body) {
  // The bytes decide before the path does: a body starting with "wOF2" is "application/font-woff"
  // even at a ".woff2" path, which the table below would call "font/woff2".
  if (body.starts_with("wOF2") || body.starts_with("wOFF")) return "application/font-woff";
  if (ends_with(path, ".html") || body.starts_with("<!DOCTYPE html") || body.starts_with("<!doctype html") ||
      body.starts_with("<html"))
    return "text/html";
  static const std::array<std::pair<std::string_view, std::string_view>, 16> by_ext{{
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".txt", "text/plain"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".webp", "image/webp"},
      {".gif", "image/gif"},
      {".wasm", "application/wasm"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
  }};
  for (const auto& [ext, type] : by_ext)
    if (ends_with(path, ext)) return std::string(type);
  return "application/octet-stream";
}

std::optional<ServedPage> serve_page_request(const PageFileTable& table, std::string_view policy,
                                             std::string_view target, const NonceSource& nonce) {
  // Cut before decoding, so an encoded "%3F" stays part of the file name. With the next steps
  // "/docs/?x=1" ends as the key "/docs".
  std::string_view path = target.substr(0, target.find_first_of("?#"));
  if (path.ends_with('/')) path.remove_suffix(1);
  std::string decoded = common::encoding::percent_decode(path);
  if (!decoded.empty() && decoded.front() == '/') decoded.erase(0, 1);
  if (decoded.empty()) decoded = "index.html";
  const std::string key = "/" + decoded;

  // An unknown path falls through to the index page, a missing script's path included; a file that
  // fails to decode is passed over the same way.
  const std::array<std::string, 4> candidates{key, key + ".html", key + "/index.html", "/index.html"};
  for (const auto& candidate : candidates) {
    auto body = find_page_file(table, candidate);
    if (!body) continue;
    ServedPage page;
    page.path = candidate;
    page.body = std::move(*body);
    page.content_type = page_content_type(candidate, page.body);
    if (candidate.ends_with(".html")) {
      // Looked up by the path that answered, not the one asked for: "/docs" may be served from
      // "/docs.html".
      std::vector<std::string> script_hashes = page_script_hashes(table, candidate);
      auto script_nonces = fill_nonces(page.body, kScriptNoncePlaceholder, nonce);
      auto style_nonces = fill_nonces(page.body, kStyleNoncePlaceholder, nonce);
      CspPolicy csp = parse_csp(policy);
      extend_csp(csp, "script-src", script_nonces, script_hashes);
      extend_csp(csp, "style-src", style_nonces, {});
      page.content_security_policy = format_csp(csp);
    }
    return page;
  }
  return std::nullopt;
}

}  // namespace vexal::ide::shell
