// The backend's HTTP conventions: how errors and JSON answers are written, how a bearer
// token and a JSON body are read from a request.
#pragma once
#include <httplib.h>

#include <optional>
#include <string>

#include "util.hpp"

namespace vexal {

// The IDE API's error shape: {"error":{"message":...}}.
void ide_error(httplib::Response& res, int status, const std::string& msg);
// The sign-in API's error shape: {"error":...}.
void auth_error(httplib::Response& res, int status, const std::string& msg);
void send_json(httplib::Response& res, int status, const std::string& body);

// The token of an "Authorization: Bearer ..." header, or "".
std::string bearer_of(const httplib::Request& req);

// The request body as JSON ({} when empty); nothing when it does not parse.
std::optional<Json> json_body(const httplib::Request& req);

}  // namespace vexal
