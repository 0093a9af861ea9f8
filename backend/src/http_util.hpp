// The backend's HTTP conventions: how errors and JSON answers are written, how a bearer
// token and a JSON body are read from a request.
#pragma once
#include <httplib.h>

#include <optional>
#include <string>
#include <string_view>

#include "util.hpp"

namespace vexal::backend {

// The IDE API's error shape: {"error":{"message":...}}.
void ide_error(httplib::Response& res, int status, const std::string& msg);
// The sign-in API's error shape: {"error":...}.
void auth_error(httplib::Response& res, int status, const std::string& msg);
void send_json(httplib::Response& res, int status, const std::string& body);

// The token of an "Authorization: Bearer ..." header, or "".
std::string bearer_of(const httplib::Request& req);

// Bodies larger than these are refused with 413 before anything is parsed.
inline constexpr size_t kMaxSignInBody = 64 * 1024;
inline constexpr size_t kMaxBody = 32u << 20;

// The request body as JSON ({} when empty); nothing when it does not parse, holds a NUL byte
// or nests deeper than json::kMaxDepth (checked before any value is built).
std::optional<Json> json_body(const httplib::Request& req);

// A member of a JSON object, or null when `obj` is not an object or has no such key. The
// const operator[] of nlohmann's JSON reads out of bounds for a missing key: never use it
// on outside input.
const Json* member(const Json& obj, std::string_view key);

}  // namespace vexal::backend
