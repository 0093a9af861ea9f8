// The embedded page files: every file of the page's build output as one
// Brotli stream under its path, plus the script hashes its content security
// policy needs. The table itself is generated at build time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vexal::ide::shell {

// Stand in the nonce attribute of inline style (script) elements; serving
// replaces each with a fresh nonce.
inline constexpr std::string_view kStyleNoncePlaceholder = "__VEXAL_STYLE_NONCE__";
inline constexpr std::string_view kScriptNoncePlaceholder = "__VEXAL_SCRIPT_NONCE__";

struct PageFileEntry {
  std::string_view path;               // "/index.html"; byte order within a table
  std::span<const std::uint8_t> data;  // one complete Brotli stream
  std::size_t size = 0;                // the bytes the stream decodes to
};

struct PageHashList {
  std::string_view path;                     // an HTML page
  std::span<const std::string_view> hashes;  // its inline scripts, document order
};

struct PageFileTable {
  std::span<const PageFileEntry> files;             // sorted by path
  std::span<const std::string_view> global_hashes;  // one per .js file
  std::span<const PageHashList> pages;              // sorted by path
};

// Decoded bytes of the file at exactly this path; nothing when there is none or
// its stream does not decode to exactly its recorded size. Safe on any thread.
std::optional<std::string> find_page_file(const PageFileTable& table, std::string_view path);

// Every entry in table order, undecoded.
std::span<const PageFileEntry> page_file_entries(const PageFileTable& table);

// The global hashes, then the page's own (none for a path without a list).
std::vector<std::string> page_script_hashes(const PageFileTable& table, std::string_view path);

}  // namespace vexal::ide::shell
