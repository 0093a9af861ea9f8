/*
 * Scans HTML once from left to right and collects what a content security policy needs for inline
 * scripts and styles. For each script or style start tag, html_page lets read_attributes find the
 * end of the tag and then searches for the closing tag, which bounds the body. Bodies of scripts
 * without src go to sha256_source. Styles without a nonce get a placeholder, and the text around
 * it is copied in slices, so the rest of the page stays byte for byte the same.
 */
#include "page_html.h"

#include "shell/page_files.h"

#include <openssl/sha.h>

#include <cctype>

namespace vexal::tools {
namespace {

std::string base64(const unsigned char* data, size_t n) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < n; i += 3) {
    // Three bytes form 24 bits, read out as four 6-bit indexes. Missing bytes count as zero and
    // their characters become '=': the single byte 0x4D gives "TQ==".
    unsigned v = data[i] << 16;
    if (i + 1 < n) v |= data[i + 1] << 8;
    if (i + 2 < n) v |= data[i + 2];
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    out += i + 1 < n ? abc[(v >> 6) & 63] : '=';
    out += i + 2 < n ? abc[v & 63] : '=';
  }
  return out;
}

// Only s is lower-cased, so word must already be in lower case.
bool iequal_at(std::string_view s, size_t pos, std::string_view word) {
  if (pos + word.size() > s.size()) return false;
  for (size_t i = 0; i < word.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[pos + i])) != word[i]) return false;
  return true;
}

size_t ifind(std::string_view s, std::string_view word, size_t from) {
  for (size_t i = from; i + word.size() <= s.size(); ++i)
    if (iequal_at(s, i, word)) return i;
  return std::string_view::npos;
}

// Keeps longer names such as "<scripts>" from passing as a script tag.
bool name_end(char c) { return c == '>' || c == '/' || std::isspace(static_cast<unsigned char>(c)); }

// Reads the attributes of a start tag from `pos` (just after the tag name) to its
// closing '>'. Returns the position after '>' and the lower-cased attribute names.
size_t read_attributes(std::string_view s, size_t pos, std::vector<std::string>& names) {
  while (pos < s.size()) {
    char c = s[pos];
    if (c == '>') return pos + 1;
    if (std::isspace(static_cast<unsigned char>(c)) || c == '/') {
      ++pos;
      continue;
    }
    // A stray '=' leaves the name empty, but the value branch below steps over it, so the loop
    // still moves on.
    std::string name;
    while (pos < s.size() && !std::isspace(static_cast<unsigned char>(s[pos])) && s[pos] != '=' && s[pos] != '>' &&
           s[pos] != '/')
      name += static_cast<char>(std::tolower(static_cast<unsigned char>(s[pos++])));
    names.push_back(name);
    while (pos < s.size() && std::isspace(static_cast<unsigned char>(s[pos]))) ++pos;
    if (pos < s.size() && s[pos] == '=') {
      ++pos;
      while (pos < s.size() && std::isspace(static_cast<unsigned char>(s[pos]))) ++pos;
      if (pos < s.size() && (s[pos] == '"' || s[pos] == '\'')) {
        char q = s[pos++];
        // A '>' inside quotes does not end the tag. A quote that is not closed swallows the rest
        // of the text.
        size_t end = s.find(q, pos);
        pos = end == std::string_view::npos ? s.size() : end + 1;
      } else {
        while (pos < s.size() && !std::isspace(static_cast<unsigned char>(s[pos])) && s[pos] != '>') ++pos;
      }
    }
  }
  return s.size();
}

bool has(const std::vector<std::string>& names, std::string_view n) {
  for (const auto& x : names)
    if (x == n) return true;
  return false;
}

}  // namespace

std::string sha256_source(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  // The single quotes are part of the policy's source syntax.
  return "'sha256-" + base64(digest, sizeof digest) + "'";
}

PreparedPage html_page(std::string_view html) {
  PreparedPage page;
  // Everything before this position is already in page.text.
  size_t copied = 0;
  size_t i = 0;
  while ((i = html.find('<', i)) != std::string_view::npos) {
    // Skipped whole, so a script or style inside a comment is neither hashed nor marked.
    if (html.compare(i, 4, "<!--") == 0) {
      size_t end = html.find("-->", i + 4);
      i = end == std::string_view::npos ? html.size() : end + 3;
      continue;
    }
    bool script = iequal_at(html, i + 1, "script") && i + 7 < html.size() && name_end(html[i + 7]);
    bool style = iequal_at(html, i + 1, "style") && i + 6 < html.size() && name_end(html[i + 6]);
    if (!script && !style) {
      ++i;
      continue;
    }
    size_t name_len = script ? 6 : 5;
    std::vector<std::string> attrs;
    size_t body = read_attributes(html, i + 1 + name_len, attrs);
    const std::string_view close = script ? "</script" : "</style";
    // The search takes the first closing tag, and a '<' inside the body is not treated as a tag.
    // Without a closing tag the body runs to the end of the text.
    size_t end = ifind(html, close, body);
    if (end == std::string_view::npos) end = html.size();
    // The browser hashes the exact bytes between the tags, blanks included, so the body must be
    // stored unaltered.
    if (script && !has(attrs, "src")) page.inline_script_hashes.push_back(sha256_source(html.substr(body, end - body)));
    if (style && !has(attrs, "nonce")) {
      // Just after the tag name: for "<style media=x>" at i = 0 this is 6, giving the nonce first
      // and then " media=x>".
      size_t at = i + 1 + name_len;
      page.text.append(html.substr(copied, at - copied));
      page.text += " nonce=\"";
      page.text += ide::shell::kStyleNoncePlaceholder;
      page.text += "\"";
      copied = at;
    }
    i = end;
  }
  // Copies the tail, or the whole input when no style was marked.
  page.text.append(html.substr(copied));
  return page;
}

}  // namespace vexal::tools
