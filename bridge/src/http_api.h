#pragma once
// The HTTP face of the bridge on 127.0.0.1: "/tools", "/servers" and "/call" for the page.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <httplib.h>

#include "call_result.h"
#include "common/ports.h"
#include "server_manager.h"

namespace vexal::common::http {
class Server;
}

namespace vexal::bridge {

struct ApiOptions {
  std::string token;  // the bridge token; every request but the CORS preflight must carry it
  int port = common::ports::kBridge;
  std::vector<std::string> allowed_origins;
};

class HttpApi {
 public:
  HttpApi(ApiOptions options, ServerManager& manager);
  ~HttpApi();
  // Binds 127.0.0.1:<port>; false when the port is taken.
  bool bind();
  void listen();  // serves until stop()
  void stop();

 private:
  enum class Method { get, post, patch, del };
  struct Route {
    Method method;
    const char* pattern;
    Answer (HttpApi::*run)(const httplib::Request&);
  };
  static const Route kRoutes[];

  httplib::Server::HandlerResponse gate(const httplib::Request& req, httplib::Response& res) const;
  Answer tools(const httplib::Request& req);
  Answer servers(const httplib::Request& req);
  Answer add_server(const httplib::Request& req);
  Answer remove_server(const httplib::Request& req);
  Answer patch_server(const httplib::Request& req);
  Answer call(const httplib::Request& req);

  // The revision of the tool list as it stands, worked out again only once the list changed.
  std::string tools_revision();

  ApiOptions options_;
  ServerManager& manager_;
  std::mutex revision_mutex_;
  uint64_t revision_generation_ = 0;
  std::string revision_;  // of revision_generation_; empty until first worked out
  std::unique_ptr<common::http::Server> server_;
};

}  // namespace vexal::bridge
