/*
 * Runs one command line through a shell and answers with JSON holding both output streams and the
 * exit code. A NUL in the input, no usable shell or a failed start gives a failure with a common
 * prefix; a command that ran and exited non-zero is still an answer, with its success field false.
 */
#include "lib/shell_command.h"

#include <unistd.h>

#include "common/json_strict.h"
#include "common/os_error.h"
#include "common/utf8.h"
#include "common/workspace.h"

namespace vexal::ide::workspace {

std::vector<std::string> shell_argv_prefix() {
  // The -c stays last, because the caller appends the command text right after it.
  if (::access("/bin/bash", X_OK) == 0) return {"/bin/bash", "--noprofile", "--norc", "-c"};
  if (::access("/bin/sh", X_OK) == 0) return {"/bin/sh", "-c"};
  return {};
}

namespace {

std::string finish_stream(const std::string& raw, bool truncated) {
  // Trimming comes before the marker is added, so "ok\n" becomes "ok", with the marker directly
  // behind it if output was cut.
  std::string out(common::text::trim_white_space(common::text::utf8_lossy(raw)));
  if (truncated) out += kTruncatedMarker;
  return out;
}

}  // namespace

common::CommandResult execute_shell_command(const std::string& command, const std::optional<std::string>& cwd,
                                            const common::platform::CaptureOptions& limits) {
  const std::string prefix = "Failed to execute command: ";
  // Program arguments end at the first NUL, so "echo a\0b" would run as "echo a".
  if (command.find('\0') != std::string::npos)
    return common::CommandResult::failure(prefix + std::string(kNulInCommand));
  if (cwd && cwd->find('\0') != std::string::npos)
    return common::CommandResult::failure(prefix + std::string(common::workspace::kNulInPath));
  common::platform::SpawnRequest request;
  request.argv = shell_argv_prefix();
  if (request.argv.empty()) return common::CommandResult::failure(prefix + std::string(kProgramNotFound));
  request.argv.push_back(command);
  // An empty folder counts as none given.
  if (cwd && !cwd->empty()) request.cwd = *cwd;

  common::platform::CapturedRun run = common::platform::run_captured(std::move(request), limits);
  if (run.start_error) return common::CommandResult::failure(prefix + common::os_error_text(run.start_error));

  // Once started, the command is never reported as failed: a rejected call
  // would be retried by the page and run a second time.
  std::string err = finish_stream(run.err, run.err_truncated);
  // With "a" in err and "b" as the problem this gives "a\nb"; with err empty, just "b".
  if (!run.problem.empty()) err += (err.empty() ? "" : "\n") + run.problem;
  common::json::Json result = common::json::Json::object();
  result["command"] = command;
  result["exitCode"] = static_cast<std::int32_t>(run.exit_code);
  result["stderr"] = std::move(err);
  result["stdout"] = finish_stream(run.out, run.out_truncated);
  result["success"] = run.exit_code == 0;
  auto text = common::json::write_compact(result);
  if (!text) return common::CommandResult::failure(prefix + text.error);
  return common::CommandResult::success(std::move(*text));
}

}  // namespace vexal::ide::workspace
