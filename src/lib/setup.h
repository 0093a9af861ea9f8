// The program's own start-up work and its answers to the page and to later starts.
#pragma once

#include "shell/host.h"
#include "shell/invoke.h"

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace vexal::ide {

// The bridge token of this run, in the host's state store.
struct BridgeToken {
  std::string value;
};

// What the setup hook reaches outside the program; tests put stand-ins in.
struct SetupEnvironment {
  std::function<bool(std::span<std::uint8_t>, std::string&)> fill_random;
  std::function<bool(std::string&)> register_schemes;  // false with an error text
  std::function<std::string()> executable_folder;      // empty when unknown
  // Runs the writes nothing at start waits for (the scheme registration, the token file); the
  // program's own hands them to a worker, counted as pending writes, so their fsyncs stay off
  // the window's thread. Unset: they run at once.
  std::function<void(std::function<void()>)> in_background;
};
SetupEnvironment default_setup_environment(shell::Host& host);

// Runs once on the main thread after the window "main" exists.
void setup_app(shell::Host& host);
void setup_app_with(shell::Host& host, const SetupEnvironment& env);
// The hook's steps over what they touch: the state store and the reaping of the bridge.
void run_setup_steps(const SetupEnvironment& env, shell::StateStore& state,
                     const std::function<void(int)>& watch_child);

// At a normal end of the program: the token file goes, unless another run has
// put its own token there since.
void remove_token_file(const shell::StateStore& state);

// A later start of the program handed its arguments to this instance.
void on_second_instance(shell::Host& host, const std::vector<std::string>& args, const std::string& cwd);

}  // namespace vexal::ide
