/*
 * Takes the program from its arguments to its exit code. Facilities, the router's handler and the
 * setup hook are registered on a builder first, then the context is made on a separate thread and
 * moved into the host, whose loop runs until the program ends. The two threads share one
 * ContextThread on the starter's stack; the starter reads it only after the join, so it needs no
 * lock.
 */
#include "lib/run.h"

#include "common/log.h"
#include "lib/router.h"
#include "lib/setup.h"
#include "shell/facilities.h"
#include "shell/host.h"

#include <pthread.h>

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>

namespace vexal::ide {
namespace {

constexpr size_t kContextStack = 8 * 1024 * 1024;

struct ContextThread {
  shell::PageFileTable table;
  // Borrowed: the builder must outlive the thread, which the join in build_context_on_thread
  // ensures.
  const ContextBuilder* builder;
  std::optional<AppContext> result;
  std::string failure;
};

void* context_thread_body(void* arg) {
  auto* job = static_cast<ContextThread*>(arg);
  try {
    job->result.emplace((*job->builder)(job->table));
  } catch (const std::bad_alloc&) {
    std::abort();  // out of memory ends the process at once
  } catch (const std::exception& e) {
    job->failure = e.what();
    // An empty result is what marks failure; this text only feeds the log line.
    if (job->failure.empty()) job->failure = "unknown error";
  } catch (...) {
    job->failure = "unknown error";
  }
  return nullptr;
}

}  // namespace

AppContext build_context_on_thread(shell::PageFileTable table, const ContextBuilder& builder) {
  ContextBuilder fallback = [](shell::PageFileTable t) { return build_app_context(t); };
  // An empty std::function tests false, so run's default argument ends up at build_app_context.
  ContextThread job{table, builder ? &builder : &fallback, std::nullopt, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread{};
  // The pthread calls return their error number instead of setting errno, so rc keeps the first
  // failure for the message below.
  if (rc == 0) rc = pthread_create(&thread, &attr, context_thread_body, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0)
    shell::fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc) + " (os error " +
                 std::to_string(rc) + ")");
  // Linux allows 16 bytes for a thread name with its terminator; this one takes 15.
  pthread_setname_np(thread, "app-ctx-create");
  pthread_join(thread, nullptr);
  if (!job.result) {
    // One line, then out at once: nothing else of the process runs.
    common::log::error("the generated application context panicked during its creation: " + job.failure);
    _exit(101);
  }
  return std::move(*job.result);
}

int run(int argc, char** argv, shell::PageFileTable table, ContextBuilder builder) {
  common::log::set_program("vexal-ide");
  shell::Builder host_builder;
  auto deep_link = std::make_unique<shell::DeepLinkFacility>();
  host_builder.facility(shell::make_single_instance_facility(on_second_instance))
      .facility(std::move(deep_link))
      .facility(shell::make_shell_facility())
      .facility(shell::make_fs_facility())
      .facility(shell::make_dialog_facility())
      .invoke_handler(app_invoke_handler, app_deferred_argument_commands())
      .setup(setup_app);

  AppContext context = build_context_on_thread(table, builder);

  shell::HostBuild built = host_builder.build(std::move(context), argc, argv);
  // The build can yield an exit code instead of a host; no loop runs then and the token file is
  // not touched.
  if (built.exit_code) return *built.exit_code;
  if (!built.host) shell::fatal("error while running Vexal IDE application: " + built.error);
  // The host lives until the process ends; its worker threads may still be
  // inside a long call when the loop stops, so it is never torn down.
  shell::Host* host = built.host.release();
  const int code = host->run();
  remove_token_file(host->state());
  return code;
}

}  // namespace vexal::ide
