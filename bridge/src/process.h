#pragma once
// Child processes of MCP servers: argv as an array (never a shell string), own session and
// process group, default signal dispositions, no inherited descriptors, and an environment
// without the bridge token.
#include <sys/types.h>

#include <string>
#include <vector>

#include "common/result.h"

namespace vexal::bridge {

struct SpawnedProcess {
  pid_t pid = -1;  // also the process group id (the child leads its own session)
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
};

// The environment for a child: the bridge's own, less every variable named in `drop`.
std::vector<std::string> child_environment(const std::vector<std::string>& drop);

// Starts `command` found on PATH with `args`. A command that cannot be found fails as
// common::ErrorKind::not_found with "command not found: <command> (PATH=<PATH>)"; any other start, as io.
common::Result<SpawnedProcess> spawn_process(const std::string& command, const std::vector<std::string>& args,
                                             const std::vector<std::string>& env);

// Ends a whole process group: SIGTERM, then SIGKILL after `grace_ms`. Returns once the group
// is gone or the second wait ran out.
void kill_process_group(pid_t pgid, int grace_ms);

bool process_group_alive(pid_t pgid);

}  // namespace vexal::bridge
