// The backend's HTTP conventions: how errors and JSON answers are written, how a bearer
// token and a JSON body are read from a request.
#pragma once
#include <httplib.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util.hpp"

namespace vexal::backend {

// The IDE API's error shape: {"error":{"message":...}}.
void ide_error(httplib::Response& res, int status, const std::string& msg);
// The sign-in API's error shape: {"error":...}.
void auth_error(httplib::Response& res, int status, const std::string& msg);
void send_json(httplib::Response& res, int status, const std::string& body);

// The token of an "Authorization: Bearer ..." header, or "".
std::string bearer_of(const httplib::Request& req);

// The answer (401) to an IDE request without a token that signs in.
inline constexpr const char* kSessionExpired = "Your session has expired. Sign out and sign in again.";
// The answer (503) to a request the database could not serve.
inline constexpr const char* kDatabaseUnavailable =
    "The service cannot reach its database right now. Try again in a moment.";

// Bodies larger than these are refused with 413 before anything is read.
inline constexpr size_t kMaxSignInBody = 64 * 1024;  // sign-in, the account pages' forms
inline constexpr size_t kMaxNewSessionBody = 4u << 20;
inline constexpr size_t kMaxBody = 32u << 20;
// The largest body a request to `path` may have.
size_t body_limit(std::string_view path);

// What a route's JSON body may hold, checked while it is read, so an oversized one is refused
// before its document is built (a value of a few bytes costs a hundred in the document).
struct BodyLimits {
  size_t max_values = 64;  // values and member names, every level counted
  // Members of the top-level object whose compact text may not pass a size, and the message of
  // the 413 when one does.
  struct Member {
    std::string_view key;
    size_t max_bytes;
    std::string_view too_large;
  };
  std::vector<Member> members;
};

struct JsonBody {
  std::optional<Json> json;  // none: not JSON, a NUL byte, nested deeper than json::kMaxDepth, or too large
  std::string too_large;     // set when a limit was passed: what the 413 says
};

// The request body as JSON ({} when empty), within `limits`.
JsonBody json_body(const httplib::Request& req, const BodyLimits& limits);

// A member of a JSON object, or null when `obj` is not an object or has no such key. The
// const operator[] of nlohmann's JSON reads out of bounds for a missing key: never use it
// on outside input.
const Json* member(const Json& obj, std::string_view key);

}  // namespace vexal::backend
