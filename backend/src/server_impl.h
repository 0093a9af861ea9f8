// The service: the members that own its pieces, the route table, CORS, start and stop
// (server.cpp). The pieces stand apart, each with only what it needs: sign-in (signin.h), the
// account pages (account_pages.h), IDE sessions (sessions.h), chat streams (chat_stream.h),
// the node directory (nodes.h), the usage windows (quota.h).
#pragma once
#include <httplib.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "account_pages.h"
#include "chat_stream.h"
#include "common/http_server.h"
#include "http_util.h"
#include "nodes.h"
#include "provider.h"
#include "server.h"
#include "sessions.h"
#include "signin.h"

namespace vexal::backend {

inline constexpr int kListenBacklog = 1024;  // connections waiting to be accepted

struct Server::Impl {
  using Request = httplib::Request;
  using Response = httplib::Response;

  Settings s;
  const Clock& clock;
  std::unique_ptr<Store> store;
  std::unique_ptr<Accounts> accounts;
  std::vector<ModelConfig> models;
  std::unique_ptr<ModelProvider> offline, upstream;
  common::http::Server http;
  std::thread listen_thread;
  int bound_port = 0;
  int listen_fd = -1;

  std::unique_ptr<NodeDirectory> nodes;
  std::unique_ptr<IdeSessions> sessions;
  std::unique_ptr<ChatStreams> chats;  // after the store and the providers, so it ends before them
  std::unique_ptr<SignIn> sign_in;
  std::unique_ptr<AccountPages> pages;  // after the sign-in, whose limits it counts through

  Impl(Settings st, const Clock& c);

  // server.cpp
  void routes();
  void add_cors(const Request& req, Response& res);
};

}  // namespace vexal::backend
