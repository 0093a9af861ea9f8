// The backend's HTTP conventions: how errors and JSON answers are written, how a bearer
// token and a JSON body are read from a request. Handlers fail with a Result's kind and text;
// answer_error, at the edge, turns that into the status and the error body the page reads.
#pragma once
#include <httplib.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "util.h"

namespace vexal::backend {

// The two JSON APIs and their error bodies: the IDE API's {"error":{"message":...}}, the sign-in
// API's {"error":...}.
enum class Api { ide, sign_in };
// The API a request path belongs to.
Api api_of(std::string_view path);

// A handler's outcome: its answer written to the response, or a failure for answer_error.
using Answer = common::Result<void>;

// The status of an answer that fails with `kind`: the one map of the backend.
int status_of(common::ErrorKind kind);
// Writes a failure as `api`'s error answer: the status of its kind and its text.
void answer_error(httplib::Response& res, Api api, common::ErrorKind kind, const std::string& message);
template <class T>
void answer_error(httplib::Response& res, Api api, const common::Result<T>& failed) {
  answer_error(res, api, failed.kind, failed.error);
}
// `api`'s error body under a status already chosen (the HTTP library's own refusals).
void error_body(httplib::Response& res, Api api, int status, const std::string& message);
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

// What a body that does not read as JSON is answered with (not JSON, a NUL byte, nested deeper
// than common::json::kMaxDepth).
inline constexpr const char* kNotJsonObject = "The request body must be a JSON object.";

// The request body as JSON ({} when empty), within `limits`; else too_large with the text of the
// limit passed, or invalid with kNotJsonObject.
common::Result<Json> json_body(const httplib::Request& req, const BodyLimits& limits);

// A member of a JSON object, or null when `obj` is not an object or has no such key. The
// const operator[] of nlohmann's JSON reads out of bounds for a missing key: never use it
// on outside input.
const Json* member(const Json& obj, std::string_view key);

}  // namespace vexal::backend
