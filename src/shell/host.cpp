/*
 * Brings the application up, runs its event loop and takes it down again. Builder::build moves its
 * parts into a Host and goes through a fixed order: preflight of the facilities, log, display,
 * channel, platform handlers, start of the facilities. Host::run then enters the loop, where
 * on_ready creates the windows and calls the setup hook, and after the loop it waits for the
 * engine and for file writes. The platform handlers keep plain pointers to the Host, so it lives
 * on the heap and keeps its address when the unique_ptr moves.
 */
#include "shell/host.h"

#include "common/log.h"
#include "common/random.h"
#include "shell/core_commands.h"
#include "shell/program_log.h"
#include "shell/serving.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <unistd.h>

namespace vexal::ide::shell {

[[noreturn]] void fatal(std::string_view message) {
  // The length is passed along because a string_view need not end in a null character.
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::exit(101);
}

Builder& Builder::facility(std::unique_ptr<Facility> facility) {
  facilities_.push_back(std::move(facility));
  return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler, std::vector<std::string> deferred_arguments) {
  invoke_handler_ = std::move(handler);
  deferred_arguments_ = std::move(deferred_arguments);
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

Builder& Builder::ui(std::unique_ptr<platform::Ui> ui) {
  ui_ = std::move(ui);
  return *this;
}

// The facilities, the handler, the hook and the platform are moved out, so a Builder serves for
// one build. Each way out sets just one of host, error and exit code.
HostBuild Builder::build(AppContext context, int argc, char** argv) {
  std::unique_ptr<Host> host(new Host());
  host->context_ = std::move(context);
  host->facilities_ = std::move(facilities_);
  host->invoke_handler_ = std::move(invoke_handler_);
  host->setup_ = std::move(setup_);
  for (int i = 0; i < argc; ++i) host->command_line_.emplace_back(argv[i]);
  for (int i = 1; i < argc; ++i) {
    // "prog --automation x" gives args_ {"x"}, while command_line_ keeps all three entries.
    if (std::strcmp(argv[i], "--automation") == 0)
      host->automation_ = true;
    else
      host->args_.emplace_back(argv[i]);
  }

  for (auto& f : host->facilities_) {
    if (auto code = f->preflight(*host)) {
      // Each facility gets on_exit, even one whose preflight was not reached. Neither the display
      // nor the channel exists yet, so on_exit must not count on them.
      for (auto& g : host->facilities_) g->on_exit(*host);
      return {nullptr, {}, code};
    }
  }

  const AppContext& ctx = host->context_;
  // Before the display opens: the libraries' messages go to the program's log.
  open_program_log("started: version " + ctx.config.version + ", process " + std::to_string(::getpid()));
  platform::UiOptions options;
  options.program_name = "vexal-ide";
  options.application_name = ctx.package.name;
  options.application_version = ctx.config.version;
  options.scheme = "vexal";
  options.storage_folder = "vexal-ide";
  options.automation = host->automation_;
  if (const auto& dev = ctx.config.dev_server) {
    options.dev_origin = dev->origin;
    options.dev_csp = dev->csp;
    common::log::warning("development build: the window loads the page from " + dev->origin);
  }
  // A platform handed to the Builder takes precedence, and the options filled in above then go
  // unused.
  host->ui_ = ui_ ? std::move(ui_) : platform::make_ui(options);
  std::string error;
  if (!host->ui_->init(argc, argv, error)) return {nullptr, error};
  // Refers to the Ui; it is declared after ui_ in Host and so is destroyed before it.
  host->idle_collector_ = std::make_unique<IdleCollector>(*host->ui_);

  const Host* h = host.get();
  host->ui_->set_scheme_handler([h](std::string_view target) -> std::optional<platform::SchemeResponse> {
    auto nonce = []() -> std::uint64_t {
      std::uint64_t n = 0;
      std::string err;
      // Throws instead of returning the zero n starts with; the catch below then leaves the
      // request without a response.
      if (!common::platform::fill_random({reinterpret_cast<std::uint8_t*>(&n), sizeof n}, err))
        throw std::runtime_error(err);
      return n;
    };
    std::optional<ServedPage> page;
    try {
      page = serve_page_request(h->context().assets, h->context().config.csp, target, nonce);
    } catch (const std::exception& e) {
      common::log::error("cannot serve " + std::string(target) + ": " + e.what());
      return std::nullopt;
    }
    if (!page) return std::nullopt;
    platform::SchemeResponse r;
    r.content_type = page->content_type;
    if (page->content_security_policy)
      r.headers.emplace_back("Content-Security-Policy", *page->content_security_policy);
    r.body = std::move(page->body);
    return r;
  });

  try {
    // A failure to construct the channel becomes the build's error text instead of leaving build()
    // as an exception.
    host->channel_ = std::make_unique<Channel>(*host);
  } catch (const std::exception& e) {
    return {nullptr, e.what()};
  }
  register_core_commands(*host, *host->channel_);
  host->channel_->defer_arguments(deferred_arguments_);
  Host* hp = host.get();
  host->ui_->set_ipc(host->channel_->page_scripts(),
                     [hp](platform::Window& w, platform::IpcMessage m, std::unique_ptr<platform::IpcReply> r) {
                       hp->channel().on_message(w, std::move(m), std::move(r));
                     });
  // A close of a window whose page holds unsaved work goes to the page first.
  host->ui_->set_close_handler([hp](platform::Window& w) {
    if (!hp->close_guard().guarded(w.label())) return true;
    hp->channel().emit(w, kCloseRequestedEvent, nlohmann::json::object());
    return false;
  });
  // The guard belongs to the page that set it. Without this reset, a newly loaded page would
  // inherit it and the window's close would still be held back.
  host->ui_->set_page_load_handler([hp](platform::Window& w) { hp->close_guard().set(w.label(), false); });
  // Drops widen the run-time scope only, so a denial in the access list still holds for them.
  host->ui_->set_drop_handler([hp](platform::Window&, const std::vector<std::string>& paths) {
    allow_dropped(hp->channel().runtime_fs_scope(), paths);
  });

  // The channel and the platform handlers are in place by now, but the configured windows are not:
  // on_ready creates them once the loop runs.
  for (auto& f : host->facilities_) {
    if (auto err = f->start(*host)) return {nullptr, std::string(f->name()) + ": " + *err};
  }
  return {std::move(host), {}};
}

void Host::on_ready() {
  for (const WindowConfig& w : context_.config.windows) {
    if (!w.create) continue;
    platform::WindowOptions o;
    o.label = w.label;
    o.title = w.title;
    o.url = w.url;
    o.width = w.width;
    o.height = w.height;
    o.min_width = w.min_width.value_or(0);
    o.min_height = w.min_height.value_or(0);
    o.decorations = w.decorations;
    o.resizable = w.resizable;
    o.visible = w.visible;
    o.focus = w.focus;
    o.icon_rgba = context_.default_icon.rgba;
    o.icon_width = context_.default_icon.width;
    o.icon_height = context_.default_icon.height;
    std::string error;
    if (!ui_->create_window(o, error)) fatal("Failed to setup app: " + error);
  }
  // Runs after the windows are created, so the hook can look them up by label.
  if (setup_) setup_(*this);
}

// Leaves ui_ and channel_ null: window() then answers null, but ui() and channel() must not be
// called.
std::unique_ptr<Host> Host::detached(AppContext context) {
  std::unique_ptr<Host> host(new Host());
  host->context_ = std::move(context);
  return host;
}

// Posts to the main thread because the collector has no lock of its own.
void Host::chat_command_seen(std::string session, std::optional<bool> streaming) {
  if (!ui_ || !idle_collector_) return;
  ui_->post_to_main([this, session = std::move(session), streaming] { idle_collector_->saw(session, streaming); });
}

// An exception leaving a thread's function would end the whole process, so it is swallowed here.
// The thread is detached and run() does not wait for it, so the task must own what it uses.
void Host::spawn_thread(std::function<void()> task) {
  std::thread([task = std::move(task)] {
    try {
      task();
    } catch (...) {}
  }).detach();
}

// The two waits follow one another, so a close can take about 10 seconds at worst. The facilities'
// on_exit comes last, and the loop's exit code is returned whatever the waits gave.
int Host::run() {
  int code = ui_->run([this] { on_ready(); });
  // What the page stored (local storage) is written by the engine's own
  // process; a window that hangs must not keep the program alive.
  if (!ui_->shut_down(std::chrono::seconds(5)))
    common::log::warning("the web engine did not end within 5 seconds of the close");
  // The window is gone; a save the user started still reaches the disk.
  if (!pending_writes_.wait_idle(std::chrono::seconds(5)))
    common::log::warning("a file write did not finish within 5 seconds of the close");
  for (auto& f : facilities_) f->on_exit(*this);
  return code;
}

}  // namespace vexal::ide::shell
