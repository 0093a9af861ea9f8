/*
 * Gives the page commands to open addresses, pick and access files and read the current deep link,
 * and keeps the program to one running instance. Facilities register their commands with the
 * host's channel in start; a handler returns false for a name it does not know, and otherwise sees
 * that the call is answered, at once or from a later task. The dialog and file-system facilities
 * meet in the channel's run-time scope: a pick widens it, and later file calls are checked against
 * it. Deep links arrive from this start's arguments or from a command line given to
 * handle_command_line, and both go through parse_deep_link.
 */
#include "shell/facilities.h"

#include "common/encoding.h"
#include "common/log.h"
#include "common/os_error.h"
#include "common/private_state.h"
#include "common/secure_files.h"
#include "common/utf8.h"
#include "platform/single_instance.h"
#include "shell/args.h"
#include "shell/program_log.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <regex>

namespace vexal::ide::shell {
namespace {

// One instance per user. A later start hands its working folder and command
// line over and ends with 0 before the display is opened; the running
// instance gives them to the handler on the main loop.
class SingleInstanceFacility : public Facility {
 public:
  explicit SingleInstanceFacility(SecondInstanceHandler handler) : handler_(std::move(handler)) {}
  std::string_view name() const override { return "single-instance"; }

  // Returning a number ends this start with that exit code; nullopt lets it go on.
  std::optional<int> preflight(Host& host) override {
    platform::HandOver mine;
    mine.args = host.command_line();
    // getcwd reports ERANGE when the path does not fit, so the buffer doubles (4096, 8192 and so
    // on) until it does. The string is then cut at the terminating null, as it still has the full
    // buffer's length.
    std::string cwd(4096, '\0');
    while (::getcwd(cwd.data(), cwd.size()) == nullptr && errno == ERANGE) cwd.resize(cwd.size() * 2);
    cwd.resize(std::strlen(cwd.c_str()));
    // A folder whose name is not valid UTF-8 is handed over as an empty string, not in an altered
    // form that would name another folder.
    mine.cwd = common::text::is_valid_utf8(cwd) ? cwd : std::string();
    auto claim = platform::claim_single_instance(host.context().config.identifier, mine);
    switch (claim.role) {
      case platform::InstanceClaim::Role::handed_over:
        return 0;
      case platform::InstanceClaim::Role::first:
        lock_ = std::move(claim.lock);
        break;
      // Not being able to claim the lock does not stop the program: lock_ stays empty, and start
      // then serves nothing.
      case platform::InstanceClaim::Role::alone:
        common::log::warning("running without the single-instance lock: " + claim.note);
        break;
    }
    return std::nullopt;
  }

  // Serves later starts only when preflight took the lock, so preflight must have run first. The
  // callback keeps this and the host by pointer, so both must outlive the serving; on_exit drops
  // the lock.
  std::optional<std::string> start(Host& host) override {
    if (!lock_) return std::nullopt;
    Host* h = &host;
    lock_->serve([this, h](platform::HandOver m) {
      std::vector<std::string> args;
      // The handler gets valid UTF-8 in every argument, with broken bytes replaced, so its texts
      // can go into JSON.
      for (const auto& a : m.args) args.push_back(common::text::utf8_lossy(a));
      handler_(*h, args, common::text::utf8_lossy(m.cwd));
    });
    return std::nullopt;
  }

  void on_exit(Host&) override { lock_.reset(); }

 private:
  SecondInstanceHandler handler_;
  std::unique_ptr<platform::InstanceLock> lock_;
};

// File names and paths may hold bytes that are not UTF-8, on which a plain dump throws. The
// replace handler writes U+FFFD for them, so one odd name does not lose the whole answer.
common::CommandResult json_value(const nlohmann::json& v) {
  return common::CommandResult::success(v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// The shell facility: opens addresses with the system's handler. Only
// mailto:, tel: and http(s) addresses are opened.
class ShellFacility : public Facility {
 public:
  std::string_view name() const override { return "shell"; }
  std::optional<std::string> start(Host& host) override {
    host.channel().register_facility("shell", [](const std::string& name, InvokeCall& call) {
      if (name != "open") return false;
      ArgReader args(call);
      std::string path;
      if (!args.string("path", path)) return call.respond(common::CommandResult::failure(args.error())), true;
      static const std::regex allowed(R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)");
      if (!std::regex_search(path, allowed))
        return call.respond(common::CommandResult::failure(
                   "not opened: only mailto:, tel:, http: and https: addresses are opened, not " + path)),
               true;
      std::string error;
      if (!platform::open_with_default_handler(path, error))
        return call.respond(common::CommandResult::failure(error)), true;
      call.respond(common::CommandResult::null_value());
      return true;
    });
    return std::nullopt;
  }
};

// The file-system facility: listing, text reads and writes for the page,
// within the access list's scope and the run-time scope.
class FsFacility : public Facility {
 public:
  static constexpr std::array<std::string_view, 3> kCommands{"read_dir", "read_text_file", "write_text_file"};
  std::string_view name() const override { return "fs"; }
  std::optional<std::string> start(Host& host) override {
    // All three run on the pool and read their arguments there (a file's text).
    host.channel().register_facility(
        "fs",
        [](const std::string& name, InvokeCall& call) {
          // Unknown names are turned away here, before a task is queued, because the channel needs
          // the return value at once. For the three known commands true means only that the answer
          // will come from the task.
          if (std::ranges::find(kCommands, name) == kCommands.end()) return false;
          // The hold is taken before the task is queued and lives in its lambda, so it covers the
          // wait in the queue as well as the write itself.
          if (name == "write_text_file")
            call.host->spawn_task(
                [name, call, hold = call.host->pending_writes().hold()]() mutable { run(name, call); });
          else
            call.host->spawn_task([name, call]() mutable { run(name, call); });
          return true;
        },
        std::vector<std::string>(kCommands.begin(), kCommands.end()));
    return std::nullopt;
  }

 private:
  // Runs one command on the pool and answers it once, on whichever path it leaves. Both path
  // refusals come before the command's own work on the path, so a new command added below them is
  // covered too.
  static void run(const std::string& name, InvokeCall& call) {
    // The arguments were left unparsed for this thread, so they must be taken before ArgReader
    // looks at them.
    if (auto error = take_args(call)) return call.respond(common::CommandResult::failure(*error));
    ArgReader args(call);
    std::string path;
    if (name == "write_text_file" && call.is_bytes) {
      // The bytes form: the path travels in the headers.
      if (call.headers.contains("path") && call.headers["path"].is_string())
        path = call.headers["path"];
      else
        return call.respond(common::CommandResult::failure("missing path header"));
    } else if (!args.string("path", path)) {
      return call.respond(common::CommandResult::failure(args.error()));
    }
    // An empty string from the scope check means the path is allowed; otherwise it is the text of
    // the refusal.
    Channel& channel = call.host->channel();
    if (auto refused = check_fs_path(channel.list_fs_scope(), channel.runtime_fs_scope(), path); !refused.empty())
      return call.respond(common::CommandResult::failure(refused));
    // A project folder may hold the program's own (the home folder picked as a project): the
    // tool executor falls back to these calls, so they refuse it as the workspace commands do.
    if (auto why = common::workspace::private_state_refusal(path))
      return call.respond(common::CommandResult::failure(*why));
    namespace fs = std::filesystem;
    std::error_code ec;
    if (name == "read_dir") {
      std::vector<common::platform::FolderEntry> entries;
      if (auto e = common::platform::list_folder(path, entries, true))
        return call.respond(common::CommandResult::failure(common::os_error_text(e)));
      nlohmann::json out = nlohmann::json::array();
      for (const auto& e : entries) {
        // A link is never reported as a folder, so a walk of the
        // project does not follow it (no loops, nothing outside).
        const bool dir = e.kind == common::platform::FileKind::directory;
        bool file = e.kind == common::platform::FileKind::regular;
        // The link's target is looked at only to tell a regular file. A link to a file reports
        // both isFile and isSymlink; a link to a folder, or one that leads nowhere, reports only
        // isSymlink. The overload with ec keeps a failed look from throwing out of the task.
        if (e.kind == common::platform::FileKind::symlink) file = fs::is_regular_file(fs::path(path) / e.name, ec);
        out.push_back({{"isDirectory", dir},
                       {"isFile", file},
                       {"isSymlink", e.kind == common::platform::FileKind::symlink},
                       {"name", e.name}});
      }
      return call.respond(json_value(out));
    }
    if (name == "read_text_file") {
      common::platform::ReadableFile f;
      std::string data;
      if (auto e = f.open(path, true)) return call.respond(common::CommandResult::failure(common::os_error_text(e)));
      if (auto e = f.read_all(data, 0, 64ull << 20))
        return call.respond(common::CommandResult::failure(common::os_error_text(e)));
      // The content goes out as base64, so bytes that are not UTF-8 reach the page unchanged; as a
      // plain JSON string they would be replaced by json_value. The page has to decode it, and 3
      // bytes become 4 characters.
      return call.respond(json_value(common::encoding::base64(data)));
    }
    std::string text;
    // In the bytes form the body is the file's content as it stands, while the JSON form needs a
    // string argument "text".
    if (call.is_bytes) {
      text = call.bytes;
    } else if (!args.string("text", text)) {
      return call.respond(common::CommandResult::failure(args.error()));
    }
    if (auto e = common::platform::write_file_replacing(path, text, common::platform::WriteOptions::user_file()))
      return call.respond(common::CommandResult::failure(common::os_error_text(e)));
    call.respond(common::CommandResult::null_value());
  }
};

// The dialog facility: the native picker. What is picked joins the file-system
// facility's run-time scope: a file itself; a folder with its direct entries,
// or with everything below it when the call asks for recursive access.
class DialogFacility : public Facility {
 public:
  std::string_view name() const override { return "dialog"; }
  std::optional<std::string> start(Host& host) override {
    host.channel().register_facility("dialog", [](const std::string& name, InvokeCall& call) {
      if (name != "open") return false;
      open(call);
      return true;
    });
    return std::nullopt;
  }

 private:
  static void open(InvokeCall& call) {
    nlohmann::json options = nlohmann::json::object();
    // Missing or null options count as an empty map, which gives a picker for one file without
    // title or filters.
    if (call.args.is_object() && call.args.contains("options") && !call.args["options"].is_null()) {
      options = call.args["options"];
      if (!options.is_object())
        return call.respond(
            common::CommandResult::failure("invalid args `options` for command `open`: invalid type: expected a map"));
    }
    // An option of the wrong type counts as not given: "multiple": "yes" reads as false, and does
    // not fail the call.
    auto flag = [&](const char* key) {
      return options.contains(key) && options[key].is_boolean() && options[key].get<bool>();
    };
    auto text = [&](const char* key) {
      return options.contains(key) && options[key].is_string() ? options[key].get<std::string>() : std::string();
    };
    platform::PickOptions o;
    o.directory = flag("directory");
    o.multiple = flag("multiple");
    o.title = text("title");
    o.default_path = text("defaultPath");
    if (options.contains("filters") && options["filters"].is_array()) {
      for (const auto& f : options["filters"]) {
        // A filter without a list of extensions is skipped; one without a name is kept with an
        // empty name.
        if (!f.is_object() || !f.contains("extensions") || !f["extensions"].is_array()) continue;
        std::vector<std::string> exts;
        for (const auto& e : f["extensions"])
          if (e.is_string()) exts.push_back(e.get<std::string>());
        o.filters.emplace_back(f.contains("name") && f["name"].is_string() ? f["name"].get<std::string>() : "", exts);
      }
    }
    const bool recursive = flag("recursive");
    platform::Window* w = call.host->window(call.window_label);
    if (!w) return call.respond(common::CommandResult::failure("window not found"));
    // The callback holds copies of the call and the options, so it does not depend on the locals
    // of open, which may have returned by then.
    w->pick(o, [call, o, recursive](std::vector<std::string> picked) {
      // Nothing picked answers null and leaves the scope as it was; it also keeps picked.front()
      // below from reading an empty list.
      if (picked.empty()) return call.respond(common::CommandResult::null_value());
      // The scope is widened before the answer goes out, so the page can use the picked path in
      // its very next call.
      FsScope& scope = call.host->channel().runtime_fs_scope();
      for (const auto& p : picked) {
        if (o.directory)
          scope.allow_folder(p, recursive);
        else
          scope.allow_file(p);
      }
      // The shape follows the request, not the count: with multiple set, even a single pick is
      // answered as a list.
      call.respond(o.multiple ? json_value(picked) : json_value(picked.front()));
    });
  }
};

}  // namespace

std::unique_ptr<Facility> make_single_instance_facility(SecondInstanceHandler handler) {
  return std::make_unique<SingleInstanceFacility>(std::move(handler));
}

std::optional<std::string> DeepLinkFacility::start(Host& host) {
  const auto& settings = host.context().config.facilities;
  // Without settings the scheme list stays empty, and parse_deep_link then accepts no link.
  if (auto it = settings.find("deep-link"); it != settings.end()) {
    // A missing key or a scheme that is not a string throws in the JSON library; the catch turns
    // that into the error text that start returns.
    try {
      for (const auto& s : it->at("desktop").at("schemes")) schemes_.push_back(s.get<std::string>());
    } catch (const std::exception& e) {
      return std::string("invalid settings: ") + e.what();
    }
  }
  const auto& args = host.args();
  // Only a sole argument is tried as a link. A value that does not parse leaves current_ empty,
  // and get_current then answers null.
  if (args.size() == 1) current_ = parse_deep_link(common::text::utf8_lossy(args.front()), schemes_);
  host.channel().register_facility("deep-link", [this](const std::string& name, InvokeCall& call) {
    if (name != "get_current") return false;
    call.respond(current_ ? json_value(nlohmann::json::array({*current_})) : common::CommandResult::null_value());
    return true;
  });
  return std::nullopt;
}

// False tells the caller that the command line held no link. The link is expected as the second of
// two entries, whereas start takes it from an argument list of one.
bool DeepLinkFacility::handle_command_line(Host& host, const std::vector<std::string>& args) {
  if (args.size() != 2) return false;
  auto url = parse_deep_link(args[1], schemes_);
  if (!url) return false;
  // The link is stored before the event is sent and even when there is no main window, so a page
  // that missed the event can still get it through get_current.
  current_ = *url;
  if (auto* w = host.window("main")) host.channel().emit(*w, "deep-link://new-url", nlohmann::json::array({*url}));
  return true;
}

// Returns the link in a normal form, or nullopt when its scheme is not listed. With the scheme
// "app", the text " App:a b" gives "app:a%20b": the outer blank goes, the scheme becomes lower
// case and the inner blank is escaped.
std::optional<std::string> parse_deep_link(std::string_view text, const std::vector<std::string>& schemes) {
  auto c0_or_space = [](unsigned char c) { return c <= 0x20; };
  while (!text.empty() && c0_or_space(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && c0_or_space(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  std::string s;
  // Tabs and line breaks are dropped wherever they stand, before the scheme is read, so "ap\np:x"
  // has the scheme "app".
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') s += c;
  const auto colon = s.find(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(s[0])) return std::nullopt;
  std::string scheme;
  for (size_t i = 0; i < colon; ++i) {
    char c = s[i];
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return std::nullopt;
    scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  bool known = false;
  for (const auto& k : schemes) {
    // The configured scheme is lowered as well, so its spelling in the settings does not matter.
    std::string lower;
    for (char c : k) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    known = known || lower == scheme;
  }
  if (!known) return std::nullopt;
  static const char* hex = "0123456789ABCDEF";
  std::string out = scheme + ":";
  for (size_t i = colon + 1; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Each byte outside the printable ASCII range becomes % and two hex digits: the byte 0xC3
    // gives index 12 and index 3, so "%C3". A % already in the text is kept, so "%20" is not
    // escaped twice.
    if (c <= 0x20 || c >= 0x7f) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::unique_ptr<Facility> make_shell_facility() { return std::make_unique<ShellFacility>(); }
std::unique_ptr<Facility> make_fs_facility() { return std::make_unique<FsFacility>(); }
std::unique_ptr<Facility> make_dialog_facility() { return std::make_unique<DialogFacility>(); }

}  // namespace vexal::ide::shell
