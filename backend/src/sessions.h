// Who asks the IDE API, their IDE sessions (the project context the page pushes), their quota
// and chat titles. Gets the store, the accounts, the clock and the model that names titles,
// nothing else of the server.
#pragma once
#include <httplib.h>

#include <optional>
#include <string>

#include "accounts.h"
#include "http_util.h"
#include "provider.h"
#include "store.h"

namespace vexal::backend {

class IdeSessions {
 public:
  using Request = httplib::Request;
  using Response = httplib::Response;

  // `titles` names conversations when set (the upstream model); a heuristic does otherwise.
  IdeSessions(Store& store, Accounts& accounts, const Clock& clock, ModelProvider* titles)
      : store_(store), accounts_(accounts), clock_(clock), titles_(titles) {}

  // Each writes its answer, or fails with the kind and text of the error answer.
  Answer create(const Request& req, Response& res);
  Answer push_context(const Request& req, Response& res);
  Answer title(const Request& req, Response& res);
  Answer quota(const Request& req, Response& res);

  // The form of a session id ("ses_" and 22 base64url characters); no other is looked up.
  static bool session_id_form(const std::string& id);
  // A session that is missing or another account's: both read alike.
  static constexpr const char* kNoSuchSession = "Session not found";

 private:
  // What an IDE request's handler starts from: who asks, the session its path names and its body
  // as a JSON object, each read when the handler asks for it.
  struct IdeRequest {
    User user;
    std::optional<IdeSessionRecord> session;
    Json body;
  };
  enum class Needs { user, user_session };
  // Fails unauthorized, not_found, too_large or invalid when the request does not get that far;
  // the body is read only when `body` is given.
  common::Result<IdeRequest> ide_request(const Request& req, Needs needs, const BodyLimits* body = nullptr);
  common::Result<IdeSessionRecord> owned_session(const std::string& id, const User& u);
  static common::Result<ProjectContextUpdate> read_project_form(const Json& b);

  Store& store_;
  Accounts& accounts_;
  const Clock& clock_;
  ModelProvider* titles_;
};

}  // namespace vexal::backend
