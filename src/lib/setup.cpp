#include "lib/setup.h"

#include "common/encoding.h"
#include "common/known_folders.h"
#include "common/log.h"
#include "common/os_error.h"
#include "common/ports.h"
#include "common/process.h"
#include "common/random.h"
#include "common/secure_files.h"
#include "platform/deep_link.h"
#include "shell/facilities.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

namespace vexal::ide {
namespace {

std::string own_executable_folder() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return {};
  return exe.parent_path().string();
}

std::vector<std::string> configured_schemes(const shell::Host& host) {
  std::vector<std::string> out;
  const auto& facilities = host.context().config.facilities;
  auto it = facilities.find("deep-link");
  if (it == facilities.end()) return out;
  auto desktop = it->find("desktop");
  if (desktop == it->end()) return out;
  auto schemes = desktop->find("schemes");
  if (schemes == desktop->end()) return out;
  for (const auto& s : *schemes)
    if (s.is_string()) out.push_back(s.get<std::string>());
  return out;
}

// Nothing when there is no profile folder, or when the folder is refused (a link or folder of
// another user's, or one everyone may write: the token must not land there); a refusal is
// reported once per start when `say_why`.
std::optional<std::filesystem::path> token_folder(bool say_why = false) {
  auto profile = common::platform::profile_folder();
  if (!profile) return std::nullopt;
  if (auto own = common::platform::own_folder(*profile / ".vexal-ide"); !own) {
    if (say_why) common::log::warning("no bridge token file: " + own.error);
    return std::nullopt;
  }
  return *profile / ".vexal-ide";
}

// The token file: <profile>/.vexal-ide/bridge.token, private to the user.
void write_token_file(const std::string& token) {
  const auto found = token_folder(true);
  if (!found) return;
  const auto& folder = *found;
  (void)common::platform::create_folders(folder, 0700);
  struct stat st {};
  if (lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077))
    chmod(folder.c_str(), st.st_mode & 0700);
  common::platform::WriteOptions options;
  options.new_file_mode = 0600;
  options.follow_links = false;
  (void)common::platform::write_file_replacing(folder / "bridge.token", token, options);
}

}  // namespace

SetupEnvironment default_setup_environment(shell::Host& host) {
  SetupEnvironment env;
  env.fill_random = [](std::span<std::uint8_t> out, std::string& error) {
    return common::platform::fill_random(out, error);
  };
  const shell::Host* h = &host;
  env.register_schemes = [h](std::string& error) {
    return platform::register_url_schemes(configured_schemes(*h), h->context().config.identifier,
                                          h->context().package.name, error);
  };
  env.executable_folder = own_executable_folder;
  shell::Host* worker_host = &host;
  env.in_background = [worker_host](std::function<void()> work) {
    // The program waits for pending writes before it ends (and then removes the token file).
    worker_host->spawn_task([work = std::move(work), hold = worker_host->pending_writes().hold()] { work(); });
  };
  return env;
}

void setup_app(shell::Host& host) { setup_app_with(host, default_setup_environment(host)); }

void setup_app_with(shell::Host& host, const SetupEnvironment& env) {
  run_setup_steps(env, host.state(), [&host](int pid) { host.ui().watch_child(pid); });
}

void run_setup_steps(const SetupEnvironment& env, shell::StateStore& state,
                     const std::function<void(int)>& watch_child) {
  const auto later = [&env](std::function<void()> work) {
    if (env.in_background)
      env.in_background(std::move(work));
    else
      work();
  };
  // 1. The deep-link scheme, for the current user; a failure does not stop start-up.
  later([register_schemes = env.register_schemes] {
    std::string error;
    if (!register_schemes(error)) common::log::error("deep link register_all: " + error);
  });

  // 2. The bridge token: 32 bytes of the system's random source.
  auto made = common::encoding::random_hex(32, env.fill_random);
  if (!made) {
    common::log::error("no bridge token, the MCP bridge is not started: " + made.error);
    return;
  }
  const std::string token = std::move(*made);

  // 3. The token file (failures ignored), 4. the state, 5. the bridge.
  later([token] { write_token_file(token); });
  state.put(BridgeToken{token});

  const std::string folder = env.executable_folder();
  if (folder.empty()) return;
  common::platform::SpawnRequest request;
  request.argv = {(std::filesystem::path(folder) / "vexal-mcp-bridge").string()};
  // The port too: the one the policy admits and the token check looks at.
  request.extra_env = {{"VEXAL_BRIDGE_TOKEN", token}, {"VEXAL_BRIDGE_PORT", std::to_string(common::ports::kBridge)}};
  request.stdout_to = common::platform::Output::null_device;
  request.stderr_to = common::platform::Output::null_device;
  common::platform::ChildProcess child;
  if (auto ec = common::platform::spawn_process(request, child)) {
    common::log::error("mcp-bridge sidecar not started: " + common::os_error_text(ec));
    return;
  }
  // Nothing of the bridge is kept; it is only reaped when it ends.
  watch_child(child.pid());
}

void remove_token_file(const shell::StateStore& state) {
  const BridgeToken* token = state.get<BridgeToken>();
  const auto folder = token_folder();
  if (!token || !folder) return;
  const auto file = *folder / "bridge.token";
  std::ifstream in(file, std::ios::binary);
  std::string held((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.is_open() && held == token->value) ::unlink(file.c_str());
}

void on_second_instance(shell::Host& host, const std::vector<std::string>& args, const std::string&) {
  // The working folder of the later start is not used.
  if (auto* deep_link = host.facility<shell::DeepLinkFacility>()) deep_link->handle_command_line(host, args);
  if (auto* w = host.window("main")) w->show_and_focus();
}

}  // namespace vexal::ide
