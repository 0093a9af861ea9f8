// The HTTP service: routes, CORS, the IDE API, the chat stream and the sign-in endpoints.
#pragma once
#include <memory>
#include <string>

#include "accounts.h"
#include "config.h"
#include "store.h"

namespace vexal::backend {

class Server {
 public:
  // `clock` must outlive the server.
  Server(Settings settings, const Clock& clock);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds (port 0 picks a free one), starts serving on a thread and returns the bound port.
  int start();
  void stop();
  int port() const;

  Store& store();
  Accounts& accounts();
  const Settings& settings() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Checks settings that must hold before serving; throws std::invalid_argument.
void check_serve_settings(const Settings& s);

}  // namespace vexal::backend
