// The shell command behind the model's command tool. On Linux the command
// text runs as `/bin/bash --noprofile --norc -c <text>` (else `/bin/sh -c`),
// in its own session, with standard input from /dev/null.
// Answers {"command":…,"exitCode":…,"stderr":…,"stdout":…,"success":…}.
// It blocks until the command ends (no time limit): run it off the main thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/command_result.h"
#include "common/process.h"

namespace vexal::ide::workspace {

inline constexpr std::string_view kNulInCommand = "nul byte found in provided data";
inline constexpr std::string_view kProgramNotFound = "program not found";
// Appended to a stream that went over the capture limit.
inline constexpr std::string_view kTruncatedMarker = "\n[output truncated: more than 8 MiB]";

// The shell used and its arguments before the command text.
std::vector<std::string> shell_argv_prefix();

common::CommandResult execute_shell_command(const std::string& command, const std::optional<std::string>& cwd,
                                            const common::platform::CaptureOptions& limits = {});

}  // namespace vexal::ide::workspace
