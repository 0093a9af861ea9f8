// Child processes started without a console: their own session, standard
// input from the null device, default signal dispositions, no descriptors
// inherited beyond the three standard ones.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace vexal::common::platform {

enum class Output { null_device, pipe };
enum class Input { null_device, pipe };

struct SpawnRequest {
  // argv[0] is the program's path (see search_path).
  std::vector<std::string> argv;
  // Set in the child's environment on top of this process's environment.
  std::vector<std::pair<std::string, std::string>> extra_env;
  // The child's whole environment ("NAME=value" entries) instead of ours; extra_env still
  // applies on top.
  std::optional<std::vector<std::string>> environment;
  // argv[0] without a '/' is looked up on the PATH of the child's environment; not found
  // gives ENOENT.
  bool search_path = false;
  // Working folder; none means this process's current folder.
  std::optional<std::filesystem::path> cwd;
  Input stdin_from = Input::null_device;
  Output stdout_to = Output::null_device;
  Output stderr_to = Output::null_device;
};

// A started child. The destructor closes the pipe ends it still holds; it
// neither waits for nor stops the child.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ChildProcess(ChildProcess&& o) noexcept;
  ChildProcess& operator=(ChildProcess&& o) noexcept;
  ~ChildProcess();

  int pid() const { return pid_; }
  // Pipe ends (-1 when not a pipe): the write end of stdin, the read ends of the
  // outputs. take_* hands ownership over.
  int stdin_fd() const { return in_fd_; }
  int take_stdin();
  int stdout_fd() const { return out_fd_; }
  int stderr_fd() const { return err_fd_; }
  int take_stdout();
  int take_stderr();
  // Blocks until the child ends. The code is the exit status, or 128 plus
  // the signal number when a signal ended it.
  std::error_code wait(int& exit_code);

 private:
  friend std::error_code spawn_process(const SpawnRequest&, ChildProcess&);
  int pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
};

// Starts the program. Errors of the start itself (program missing, working
// folder missing) are returned here.
std::error_code spawn_process(const SpawnRequest& request, ChildProcess& child);

// The value of NAME in "NAME=value" entries, or "".
std::string environment_value(const std::vector<std::string>& environment, std::string_view name);
// `command` when it holds a '/', else the first executable "<dir>/<command>" on `path_list`;
// "" when there is none.
std::string find_on_path(const std::string& command, const std::string& path_list);

struct CaptureOptions {
  std::size_t max_bytes_per_stream = 8u << 20;
  // Once the program has ended, how long to wait for background children
  // that still hold the pipes; after that, draining goes on unseen.
  std::chrono::milliseconds grace_after_exit{2000};
};

struct CapturedRun {
  std::error_code start_error;  // set when the program did not start
  int exit_code = -1;
  std::string out, err;
  bool out_truncated = false, err_truncated = false;
  // A failure after the start (reading or waiting); the run still counts.
  std::string problem;
};

// Starts the program with both outputs piped, reads them side by side and
// waits for its end.
CapturedRun run_captured(SpawnRequest request, const CaptureOptions& options = {});

}  // namespace vexal::common::platform
