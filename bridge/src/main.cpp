// vexal-mcp-bridge: started by the desktop host beside itself with the bridge token in
// VEXAL_BRIDGE_TOKEN and its port in VEXAL_BRIDGE_PORT; serves the page on 127.0.0.1 and
// speaks MCP to the user's servers.
//
//   VEXAL_BRIDGE_PORT             the port (set by the host; default vexal::common::ports::kBridge, 3199)
// Settings for tests and manual runs (the host sets none of them):
//   VEXAL_BRIDGE_HOME             state folder instead of ~/.vexal-ide
//   VEXAL_BRIDGE_CALL_TIMEOUT_MS  time limit of one tool call (default 600000)
//   VEXAL_BRIDGE_INIT_TIMEOUT_MS  time limit of a server's initialize (default 60000)
//   VEXAL_BRIDGE_BIND_RETRY_MS    how long to wait for the port (default 10000)
//   VEXAL_BRIDGE_RESTART_BASE_MS  first restart delay of a failed server (default 1000)
//   --standalone                  do not stop when the starting process ends
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "http_api.h"
#include "log.h"
#include "server_manager.h"
#include "store.h"

using namespace vexal::bridge;

namespace {

constexpr const char* kTokenVar = "VEXAL_BRIDGE_TOKEN";

long env_number(const char* name, long fallback, long min, long max) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  long n = std::strtol(v, &end, 10);
  if (*end || n < min || n > max) {
    vexal::common::log::info(std::string("ignoring ") + name + ": not a number in range");
    return fallback;
  }
  return n;
}

std::string state_folder() {
  if (const char* v = std::getenv("VEXAL_BRIDGE_HOME"); v && *v) return v;
  std::string home;
  if (const char* h = std::getenv("HOME"); h && *h)
    home = h;
  else if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir)
    home = pw->pw_dir;
  else
    home = "/tmp";
  return home + "/.vexal-ide";
}

}  // namespace

int main(int argc, char** argv) {
  vexal::common::log::set_program("vexal-mcp-bridge");
  bool standalone = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--standalone") == 0)
      standalone = true;
    else {
      vexal::common::log::error(std::string("unknown argument ") + argv[i]);
      return 2;
    }
  }
  // Writes to a closed socket or a server's closed input must be errors, not the end of us.
  signal(SIGPIPE, SIG_IGN);

  const pid_t parent = getppid();
  const char* token_env = std::getenv(kTokenVar);
  std::string token = token_env ? token_env : "";
  // Never serve without a token: anyone on this machine could drive the user's tools.
  if (!is_well_formed_token(token)) {
    vexal::common::log::error(std::string(kTokenVar) + " must hold 64 lower-case hex digits");
    return 2;
  }
  // The process's first environment stays readable in /proc/<pid>/environ (to the agent's own
  // file tools too) after unsetenv: the token's bytes there are blanked first.
  if (token_env) std::memset(const_cast<char*>(token_env), 0, std::strlen(token_env));
  unsetenv(kTokenVar);  // and every server's environment is built without it
  vexal::common::log::add_secret(token);

  Settings settings;
  settings.state_dir = state_folder();
  if (auto made = store::ensure_private_dir(settings.state_dir)) {
    open_log_file(settings.state_dir);
  } else {
    // Served all the same, but nothing is read from or written to a folder it cannot trust.
    vexal::common::log::error(made.error + "; servers added now are not kept");
    settings.state_dir.clear();
  }
  settings.call_timeout = std::chrono::milliseconds(env_number("VEXAL_BRIDGE_CALL_TIMEOUT_MS", 600000, 100, 86400000));
  settings.init_timeout = std::chrono::milliseconds(env_number("VEXAL_BRIDGE_INIT_TIMEOUT_MS", 60000, 100, 3600000));
  settings.restart_base = std::chrono::milliseconds(env_number("VEXAL_BRIDGE_RESTART_BASE_MS", 1000, 10, 60000));
  settings.env_drop = {kTokenVar};
  int port = static_cast<int>(env_number("VEXAL_BRIDGE_PORT", vexal::common::ports::kBridge, 1, 65535));
  long bind_retry_ms = env_number("VEXAL_BRIDGE_BIND_RETRY_MS", 10000, 0, 600000);

  // SIGTERM and SIGINT are taken by one thread; block them everywhere else (servers get a
  // clean mask when they start).
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  ServerManager manager(settings);
  ApiOptions api_opts;
  api_opts.token = token;
  api_opts.port = port;
  api_opts.allowed_origins = {"vexal://localhost"};
#ifdef VEXAL_DEV_ORIGINS
  api_opts.allowed_origins.push_back("http://127.0.0.1:" + std::to_string(vexal::common::ports::kDevServer));
  api_opts.allowed_origins.push_back("http://localhost:" + std::to_string(vexal::common::ports::kDevServer));
#endif
  HttpApi api(api_opts, manager);

  // An older bridge may still be letting go of the port while its host restarts.
  auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(bind_retry_ms);
  while (!api.bind()) {
    if (std::chrono::steady_clock::now() >= give_up) {
      vexal::common::log::error("127.0.0.1:" + std::to_string(port) + " stays in use; exiting");
      return 3;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  vexal::common::log::info("listening on 127.0.0.1:" + std::to_string(port) + (standalone ? " (standalone)" : ""));

  // Stopping closes the servers first, so that calls still running end at once and the HTTP
  // workers (which the API's stop waits for) can finish; main waits for all of it.
  std::atomic<bool> stopping{false};
  std::mutex stopped_mutex;
  std::condition_variable stopped_cv;
  bool stopped = false;
  auto request_stop = [&](const std::string& why) {
    if (stopping.exchange(true)) return;
    vexal::common::log::info("stopping: " + why);
    manager.shutdown();
    api.stop();
    std::lock_guard lock(stopped_mutex);
    stopped = true;
    stopped_cv.notify_all();
  };
  std::thread signal_thread([&] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    request_stop(sig == SIGTERM ? "SIGTERM" : "SIGINT");
  });
  signal_thread.detach();
  // The bridge belongs to the program that started it: when that is gone, so are we, and
  // the next start of the program can take the port with its new token.
  if (!standalone && parent > 1) {
    std::thread([&, parent] {
      while (!stopping) {
        if (getppid() != parent) {
          request_stop("the starting process is gone");
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    }).detach();
  }

  manager.load_and_start();
  api.listen();
  std::thread([&] { request_stop("the server loop ended"); }).detach();
  {
    std::unique_lock lock(stopped_mutex);
    stopped_cv.wait(lock, [&] { return stopped; });
  }
  vexal::common::log::info("stopped");
  std::_Exit(0);
}
