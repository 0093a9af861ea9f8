#pragma once
// Small helpers shared by the bridge's parts.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "common/secret.h"
#include "common/url.h"
#include "common/utf8.h"

namespace vexal::bridge {

using common::text::trim_white_space;

// Ordered, so tool descriptors and records keep the order in which they were built or received.
using Json = nlohmann::ordered_json;

// Compact JSON text; invalid UTF-8 from a peer is replaced rather than thrown on.
inline std::string to_text(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Parses one JSON text, refusing nesting deeper than common::json::kMaxDepth (nlohmann's writer
// recurses, so an unbounded depth would let one request crash the bridge). Empty on any failure.
std::optional<Json> parse_json_limited(std::string_view text);

// For messages from MCP servers: a message with a stray invalid byte (a tool that read a
// binary file, say) is repaired rather than dropped, so its caller is not left waiting.
std::optional<Json> parse_peer_json(std::string_view text);

// Members of a peer's JSON read by type: nlohmann's value() throws on a member of another
// type (and converts a too large number with undefined behaviour), and an MCP server may
// send anything. The fallback when `j` is no object, lacks the key or holds another type.
std::string string_member(const Json& j, std::string_view key, const std::string& fallback = "");
bool bool_member(const Json& j, std::string_view key, bool fallback);
std::optional<int64_t> integer_member(const Json& j, std::string_view key);

// True when the text is exactly 64 lower-case hexadecimal digits.
bool is_well_formed_token(std::string_view token);

// The page's offline id rule: name.toLowerCase().replace(/[^a-z0-9_-]/g, "_"), per UTF-16 unit.
std::string server_id_from_name(std::string_view name);

int64_t now_ms();

using Url = common::url::Url;
// An http or https URL, the only kinds of MCP server address; nothing otherwise.
std::optional<Url> parse_url(std::string_view text);

}  // namespace vexal::bridge
