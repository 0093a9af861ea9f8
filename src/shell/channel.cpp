/*
 * Carries the page's calls to native commands and sends events back to the page. The script built
 * by channel_script gives the page its channel object; on_message receives each call, checks the
 * run's key and the access list, prepares the arguments and hands the call to a facility or to the
 * host's router. The answer goes through a Responder, which delivers it once and on the main
 * thread. Facilities and deferred command names are looked up per call, so they must be registered
 * before the page uses them.
 */
#include "shell/channel.h"

#include "common/encoding.h"
#include "common/json_strict.h"
#include "common/random.h"
#include "common/secret.h"
#include "shell/host.h"

#include <algorithm>
#include <cstdio>
#include <thread>

namespace vexal::ide::shell {

// The state sits behind a shared_ptr, so copies of a responder share one answered flag and
// together give one answer.
Responder::Responder(Deliver deliver, PostToMain post, std::function<bool()> on_main_thread)
    : state_(std::make_shared<State>()) {
  state_->deliver = std::move(deliver);
  state_->post = std::move(post);
  state_->on_main = std::move(on_main_thread);
}

void Responder::operator()(common::CommandResult result) const {
  // The exchange is atomic: when two threads answer at once, one sees false and goes on, and the
  // other's result is dropped silently. A responder without state does nothing.
  if (!state_ || state_->answered.exchange(true)) return;
  if (state_->on_main()) {
    state_->deliver(std::move(result));
    return;
  }
  // The task holds its own reference to the state, so the reply outlives the responder until the
  // main loop runs the task.
  auto state = state_;
  state_->post([state, result = std::move(result)]() mutable { state->deliver(std::move(result)); });
}

// True as soon as an answer is claimed, which may be before the main thread has delivered it.
bool Responder::answered() const { return state_ && state_->answered.load(); }

// A successful value is spliced in as text, so result.json must already be valid JSON: [1] gives
// {"ok":true,"value":[1]}, and an empty text gives null.
std::string envelope(const common::CommandResult& result) {
  if (result.ok) return "{\"ok\":true,\"value\":" + (result.json.empty() ? std::string("null") : result.json) + "}";
  nlohmann::json e = {{"error", result.error}, {"ok", false}};
  // Error texts may hold bytes that are not UTF-8, such as parts of a path; they become U+FFFD
  // here, where the default handler would throw.
  return e.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// A JSON string is also a JavaScript literal, so quotes and backslashes in the text cannot end the
// literal early in the scripts built below.
std::string js_string(const std::string& s) { return nlohmann::json(s).dump(); }

// Used both to classify the calling page and, inside the page's script, to decide whether calls
// can be posted to the app's scheme.
constexpr const char* kAppOrigin = "vexal://localhost";

// The code unit of a "\uXXXX" escape at `pos` (pointing at the backslash), or -1.
int escape_unit(std::string_view s, size_t pos) {
  // `pos` may lie at or past the end, as when the caller looks for the second half of a pair; the
  // length test then gives -1.
  if (pos + 6 > s.size() || s[pos] != '\\' || s[pos + 1] != 'u') return -1;
  int v = 0;
  for (size_t i = pos + 2; i < pos + 6; ++i) {
    int d = common::encoding::hex_digit(s[i]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// The page's keyboard shortcut for the developer tools, for key presses that
// reach the page without passing the window (automation, embedded input).
constexpr const char* kDevtoolsScript = R"JS((function () {
  function onKey(e) {
    if (e.ctrlKey && e.shiftKey && !e.altKey && e.code === 'KeyI') {
      var ipc = window.__VEXAL_IPC__;
      if (ipc) { e.preventDefault(); ipc.invoke('plugin:webview|internal_toggle_devtools', {}); }
    }
  }
  function install() { document.addEventListener('keydown', onKey, true); }
  if (document.readyState !== 'loading') install(); else document.addEventListener('DOMContentLoaded', install);
})();)JS";

// The title bar's drag regions: a primary-button press on the bare background
// of an element marked data-vexal-drag-region lets the window manager move the
// window. Double clicks stay with the page.
constexpr const char* kDragRegionScript = R"JS((function () {
  function onDown(e) {
    if (e.button !== 0 || e.detail !== 1) return;
    var el = e.target;
    if (!(el instanceof Element) || !el.hasAttribute('data-vexal-drag-region')) return;
    var ipc = window.__VEXAL_IPC__;
    if (ipc) ipc.invoke('plugin:window|start_dragging', {});
  }
  function install() { document.addEventListener('mousedown', onDown); }
  if (document.readyState !== 'loading') install(); else document.addEventListener('DOMContentLoaded', install);
})();)JS";

// Links that ask for a new window (target=_blank) open in the system browser
// through the shell facility; the page stays where it is. Only web, mail and
// telephone addresses; a page's own handler that prevented the click wins.
constexpr const char* kOpenLinksScript = R"JS((function () {
  var opened = ['http:', 'https:', 'mailto:', 'tel:'];
  function onClick(e) {
    if (e.defaultPrevented || e.button !== 0) return;
    var a = e.target instanceof Element ? e.target.closest('a') : null;
    if (!a || typeof a.target !== 'string' || a.target.toLowerCase() !== '_blank' || !a.href) return;
    var url;
    try { url = new URL(a.href, document.baseURI); } catch (_) { return; }
    if (opened.indexOf(url.protocol) < 0) return;
    var ipc = window.__VEXAL_IPC__;
    if (!ipc) return;
    e.preventDefault();
    ipc.invoke('plugin:shell|open', { path: url.href });
  }
  function install() { document.addEventListener('click', onClick); }
  if (document.readyState !== 'loading') install(); else document.addEventListener('DOMContentLoaded', install);
})();)JS";

}  // namespace

std::string replace_lone_surrogate_escapes(std::string_view s) {
  // Most texts hold no "\\u" escape at all: copy the runs between backslashes whole.
  std::string out;
  // An escape and its replacement both take six bytes, so the result is exactly as long as the
  // input.
  out.reserve(s.size());
  // Escapes exist only inside strings, so outside them the scan just looks for the next opening
  // quote.
  bool in_string = false;
  size_t i = 0;
  while (i < s.size()) {
    if (in_string) {
      size_t stop = s.find_first_of("\"\\", i);
      if (stop == std::string_view::npos) stop = s.size();
      out.append(s.substr(i, stop - i));
      i = stop;
      if (i >= s.size()) break;
    } else {
      size_t stop = s.find('"', i);
      if (stop == std::string_view::npos) stop = s.size();
      out.append(s.substr(i, stop - i));
      i = stop;
      if (i >= s.size()) break;
      in_string = true;
      out += s[i++];
      continue;
    }
    char c = s[i];
    if (c == '"') {
      in_string = false;
      out += c;
      ++i;
      continue;
    }
    // A backslash inside a string.
    if (i + 1 >= s.size()) {
      // The text ends in the middle of an escape; the backslash is kept so that the parser sees
      // the input as it came.
      out += c;
      ++i;
      continue;
    }
    int unit = escape_unit(s, i);
    if (unit < 0) {  // another escape: copy it whole
      out.append(s.substr(i, 2));
      i += 2;
      continue;
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      int next = escape_unit(s, i + 6);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        out.append(s.substr(i, 12));
        i += 12;
      } else {
        out += "\\ufffd";
        i += 6;
      }
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      // A valid pair is consumed as twelve characters above, so a low half met here has no high
      // half before it.
      out += "\\ufffd";
      i += 6;
    } else {
      out.append(s.substr(i, 6));
      i += 6;
    }
  }
  return out;
}

// Returns the error text, or nothing on success. The pending flag is cleared before parsing, so a
// second call returns nothing even after a failure; the first result is the one to check.
std::optional<std::string> take_args(InvokeCall& call) {
  if (!call.args_pending) return std::nullopt;
  call.args_pending = false;
  auto args = common::json::parse_strict(replace_lone_surrogate_escapes(call.args_text));
  // Swapping with a temporary releases the text's memory at once, where clear() would usually keep
  // the capacity. Large arguments are then not held twice while the command runs.
  std::string().swap(call.args_text);
  if (!args) return args.error;
  call.args = std::move(*args);
  return std::nullopt;
}

// The values are inserted as JavaScript literals, and the key stays a variable of the closure, not
// a member of the frozen object. The script does nothing when the channel object exists or the
// message port is missing. Both transports resolve to the same shape: a bytes answer is wrapped as
// {ok: true, value: ArrayBuffer}, and a refused call resolves with ok false instead of rejecting,
// so the page must test `ok`.
std::string channel_script(const std::string& key, const std::string& window_label, const std::string& origin) {
  return R"JS((function () {
  'use strict';
  if (window.__VEXAL_IPC__) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var port = handlers && handlers.vexal;
  if (!port) return;
  var key = )JS" +
         js_string(key) +
         R"JS(;
  var listeners = Object.create(null);
  var nextId = 1;
  function send(message) {
    return port.postMessage(message).then(function (text) { return JSON.parse(text); });
  }
  // Calls that carry bytes, or ask for their answer as bytes ({answer:
  // 'bytes'}: the value's JSON text as UTF-8), are posted to the app's own
  // scheme: a body crosses the window's thread as one block of memory, where a
  // script message's text is converted there character by character, and
  // script messages carry no bytes at all. A page served from elsewhere (the
  // development server) has script messages only: no invokeBytes, and its
  // answers come as values.
  var post = location.protocol + '//' + location.host === )JS" +
         js_string(origin) + R"JS( && typeof window.fetch === 'function' ? window.fetch.bind(window) : null;
  function request(cmd, call, body, headers, options) {
    var h = { 'X-Vexal-Key': key, 'X-Vexal-Command': encodeURIComponent(cmd), 'X-Vexal-Call': call };
    if (headers !== null) h['X-Vexal-Headers'] = encodeURIComponent(headers);
    if (options && options.answer === 'bytes') h['X-Vexal-Answer'] = 'bytes';
    return post()JS" +
         js_string(std::string(platform::kChannelRequestPath)) +
         R"JS(, { method: 'POST', headers: h, body: body, cache: 'no-store' }).then(function (r) {
      if (r.headers.get('Content-Type') === 'application/octet-stream')
        return r.arrayBuffer().then(function (b) { return { ok: true, value: b }; });
      return r.text().then(function (t) { return JSON.parse(t); });
    });
  }
  var ipc = {
    label: )JS" +
         js_string(window_label) +
         R"JS(,
    invoke: function (cmd, args, options) {
      var text = JSON.stringify(args === undefined ? {} : args);
      if (post && options && options.answer === 'bytes') return request(String(cmd), 'args', text, null, options);
      return send({ key: key, cmd: String(cmd), args: text });
    },
    listen: function (event, handler) {
      var id = nextId++;
      (listeners[event] || (listeners[event] = new Map())).set(id, handler);
      return id;
    },
    unlisten: function (event, id) {
      if (listeners[event]) listeners[event].delete(id);
    },
    dispatch: function (event, payload) {
      var set = listeners[event];
      if (!set) return;
      Array.from(set.values()).forEach(function (h) {
        try { h(payload); } catch (e) { console.error(e); }
      });
    }
  };
  if (post)
    ipc.invokeBytes = function (cmd, bytes, headers, options) {
      return request(String(cmd), 'bytes', bytes, JSON.stringify(headers || {}), options);
    };
  Object.defineProperty(window, '__VEXAL_IPC__', { value: Object.freeze(ipc), enumerable: false });
})();)JS";
}

// The host's context must be complete by now, as the list's "fs" scope is read into list_fs_ here.
// When no random key can be made the constructor throws, so no channel exists without one.
Channel::Channel(Host& host) : host_(host) {
  auto key = common::encoding::random_hex(32);
  if (!key) throw std::runtime_error("cannot make the channel key: " + key.error);
  key_ = std::move(*key);
  // The list's own file-system scope (empty in this program).
  auto fs = host.context().access.global_scopes.find("fs");
  if (fs != host.context().access.global_scopes.end()) {
    // Both "/a" and {"path": "/a"} give "/a"; any other shape gives an empty text, which the loops
    // below skip.
    auto pattern = [](const nlohmann::json& v) -> std::string {
      if (v.is_string()) return v.get<std::string>();
      if (v.is_object() && v.contains("path") && v["path"].is_string()) return v["path"].get<std::string>();
      return {};
    };
    for (const auto& v : fs->second.allow)
      if (auto p = pattern(v); !p.empty()) list_fs_.allow(p);
    for (const auto& v : fs->second.deny)
      if (auto p = pattern(v); !p.empty()) list_fs_.deny(p);
  }
}

// The later scripts look up the channel object when an event fires, not when they load. The label
// "main" is what the page is told about itself; access checks use the native window's own label.
std::vector<std::string> Channel::page_scripts() const {
  return {channel_script(key_, "main", kAppOrigin), kDevtoolsScript, kDragRegionScript, kOpenLinksScript};
}

void Channel::register_facility(std::string facility, FacilityCommands commands,
                                const std::vector<std::string>& deferred) {
  // Deferred names come without their prefix and are stored as they arrive on the wire: "write" of
  // "fs" becomes "plugin:fs|write". This has to precede the next line, which moves `facility`
  // away.
  for (const auto& command : deferred) deferred_.insert(std::string(kFacilityCommandPrefix) + facility + "|" + command);
  facilities_[std::move(facility)] = std::move(commands);
}

// These names must be complete, as on_message compares them with the whole command. A command
// listed here finds call.args unparsed and has to call take_args itself.
void Channel::defer_arguments(const std::vector<std::string>& commands) {
  deferred_.insert(commands.begin(), commands.end());
}

void Channel::emit(platform::Window& window, const std::string& event, const nlohmann::json& payload) {
  // The guard makes this a no-op on a page without the channel object. Nothing reports back
  // whether a listener ran. The payload's JSON stands in the script as an expression, with invalid
  // UTF-8 replaced so that dump does not throw.
  window.eval_script("window.__VEXAL_IPC__ && window.__VEXAL_IPC__.dispatch(" + js_string(event) + ", " +
                     payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ");");
}

// Key, origin and access list are checked before the arguments are parsed, so a refused call costs
// no parsing. `call` is a local: a command that answers later must take what it needs out of it,
// the responder included, before it returns.
void Channel::on_message(platform::Window& window, platform::IpcMessage message,
                         std::unique_ptr<platform::IpcReply> reply) {
  // Shared ownership lets the lambda below be copied, which a move-only capture would forbid, and
  // keeps the reply alive as long as the responder's state.
  std::shared_ptr<platform::IpcReply> shared_reply(std::move(reply));
  // The platform calls this handler on the main thread, so the current id is the one the responder
  // has to compare with.
  auto main_thread = std::this_thread::get_id();
  // Held as a plain pointer by the responder, so the Ui must outlive each call that may still be
  // answered from another thread.
  platform::Ui* ui = &host_.ui();
  InvokeCall call;
  const bool answer_bytes = message.answer_bytes;
  call.respond = Responder(
      [shared_reply, answer_bytes](common::CommandResult r) {
        // Failures go out as an envelope even when bytes were asked for; the page tells the two
        // apart by the content type.
        if (answer_bytes && r.ok)
          shared_reply->send_bytes(r.json.empty() ? std::string("null") : std::move(r.json));
        else
          shared_reply->send(envelope(r));
      },
      [ui](std::function<void()> task) { ui->post_to_main(std::move(task)); },
      [main_thread] { return std::this_thread::get_id() == main_thread; });
  // A call without this run's key, or from a page that is not the app's, runs nothing.
  if (!common::secret_equals(message.key, key_)) {
    call.respond(common::CommandResult::failure("the IPC call does not carry this window's key"));
    return;
  }
  const auto& dev = host_.context().config.dev_server;
  const CallOrigin origin =
      classify_origin(message.page_url, kAppOrigin, dev ? std::optional<std::string_view>(dev->origin) : std::nullopt);
  // A window holds one web view, so its label is tested against both the webview and the window
  // patterns.
  AccessDecision decision =
      check_access(host_.context().access, message.command, window.label(), window.label(), origin);
  if (!decision.allowed) {
    call.respond(common::CommandResult::failure(decision.error));
    return;
  }
  call.command = message.command;
  call.window_label = window.label();
  call.webview_label = window.label();
  // The matching grants travel with the call, so that a command can pass them to command_scope.
  call.entries = std::move(decision.entries);
  call.host = &host_;
  if (message.is_bytes) {
    call.is_bytes = true;
    call.bytes = std::move(message.bytes);
    // Headers that do not parse, or are not an object, are dropped without an error here; the call
    // still runs, and a command that needs one finds it missing.
    if (!message.headers_json.empty()) {
      auto headers = common::json::parse_strict(message.headers_json);
      if (headers && headers->is_object()) call.headers = std::move(*headers);
    }
    call.args = nullptr;
  } else {
    call.args_text = std::move(message.args_json);
    call.args_pending = true;
    // Other commands get their arguments parsed here, on the main thread, and a malformed text is
    // answered before any handler sees the call.
    if (!arguments_deferred(call.command)) {
      if (auto error = take_args(call)) {
        call.respond(common::CommandResult::failure(*error));
        return;
      }
    }
  }

  if (call.command.starts_with(kFacilityCommandPrefix)) {
    const auto start = kFacilityCommandPrefix.size();
    const auto bar = call.command.find('|');
    // "plugin:shell|open" has its bar at 12, so five characters from 7 give "shell" and the rest
    // gives "open". Without a bar the facility is all that follows the prefix and the name is
    // empty.
    const std::string facility = call.command.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
    const std::string name = bar == std::string::npos ? std::string() : call.command.substr(bar + 1);
    auto it = facilities_.find(facility);
    // False means that the facility does not know the name; true means it has answered or will do
    // so. The error names the bare command here, without prefix and facility.
    if (it == facilities_.end() || !it->second(name, call))
      call.respond(common::CommandResult::failure(not_found_text(name)));
    return;
  }
  const auto& router = host_.invoke_handler();
  // The router follows the same rule: false means unknown. Should it have answered before
  // returning false, the responder drops this second answer.
  if (!router || !router(call)) call.respond(common::CommandResult::failure(not_found_text(call.command)));
}

}  // namespace vexal::ide::shell
