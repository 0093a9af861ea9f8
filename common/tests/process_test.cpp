// Child processes: the environment and pipes a child gets, a start that fails, the exit code.
#include <gtest/gtest.h>

#include <cerrno>

#include "common/process.h"

namespace {

TEST(Process, SpawnSetsExtraEnvironmentAndPipes) {
  vexal::common::platform::SpawnRequest req;
  req.argv = {"/bin/sh", "-c", "echo \"$VEXAL_TEST_VAR\"; read x; s=$?; echo \"[$x]\" >&2; exit $s"};
  req.extra_env = {{"VEXAL_TEST_VAR", "value-1"}};
  req.stdout_to = vexal::common::platform::Output::pipe;
  auto run = vexal::common::platform::run_captured(req);
  ASSERT_FALSE(run.start_error);
  EXPECT_EQ(run.out, "value-1\n");
  EXPECT_EQ(run.err, "[]\n");   // stdin is the null device
  EXPECT_EQ(run.exit_code, 1);  // read fails at end of input
}

TEST(Process, MissingProgramFailsToStart) {
  vexal::common::platform::SpawnRequest req;
  req.argv = {"/nonexistent/program"};
  vexal::common::platform::ChildProcess child;
  auto ec = vexal::common::platform::spawn_process(req, child);
  EXPECT_EQ(ec.value(), ENOENT);
}

TEST(Process, WaitReportsTheExitCode) {
  vexal::common::platform::SpawnRequest req;
  req.argv = {"/bin/sh", "-c", "exit 9"};
  vexal::common::platform::ChildProcess child;
  ASSERT_FALSE(vexal::common::platform::spawn_process(req, child));
  EXPECT_EQ(child.stdout_fd(), -1);
  int code = -1;
  ASSERT_FALSE(child.wait(code));
  EXPECT_EQ(code, 9);
}

}  // namespace
