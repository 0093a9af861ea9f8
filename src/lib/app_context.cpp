/*
 * Assembles the application context in one pass from compiled-in constants and the caller's
 * inputs. build_app_context fills the window and the policy, checks the development address and
 * the version through the two parsers, then adds the access list, page files and icon. The parsers
 * throw std::invalid_argument and nothing here catches it, so a bad input yields no context at
 * all. The development policy is the normal one with a single source inserted, so the two cannot
 * drift apart.
 */
#include "lib/app_context.h"

#include <cctype>
#include <stdexcept>

#include "common/ports.h"
#include "common/url.h"

#ifndef VEXAL_API_HOST
#define VEXAL_API_HOST "api.vexal.dev"
#endif
#ifndef VEXAL_WEB_DOMAIN
#define VEXAL_WEB_DOMAIN "vexal.dev"
#endif
#ifndef VEXAL_HOSTING_DOMAIN
#define VEXAL_HOSTING_DOMAIN "vercel.app"
#endif

namespace vexal::ide {
namespace {

// Four bytes a pixel, 4096 in all. The context's icon is a span over this array, not a copy, so
// the array has to live as long as the program.
constexpr std::uint8_t kDefaultIcon[32 * 32 * 4] = {
#include "lib/default_icon.inc"
};

// The application shell's injected page scripts; the page reaches the native
// side through its own bindings, so none is needed yet.
constexpr std::span<const std::string_view> kGlobalScripts{};

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  // The cast is needed because isdigit is undefined for negative values, which bytes above 127
  // become where char is signed.
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

std::uint64_t number(std::string_view s, std::string_view what) {
  // Nineteen digits always fit in 64 bits (the maximum, 18446744073709551615, has twenty), so
  // stoull cannot overflow. "0" passes, "01" is refused.
  if (!all_digits(s) || (s.size() > 1 && s.front() == '0') || s.size() > 19)
    throw std::invalid_argument("invalid " + std::string(what) + " \"" + std::string(s) + "\"");
  return std::stoull(std::string(s));
}

}  // namespace

// connect-src admits no plain-http address beyond the ones it names: no "ws:" source, since a
// "ws:" source also admits http: (and https:) addresses, and the page opens no WebSocket.
std::string content_security_policy() {
  std::string backend = VEXAL_BACKEND_ORIGIN;
  // https origins are admitted by "https:" already.
  std::string backend_source = backend.rfind("http://", 0) == 0 ? " " + backend : "";
  const std::string dev_server = std::to_string(common::ports::kDevServer);
  return std::string(
             "default-src 'self' vexal: asset:; base-uri 'self'; object-src 'none'; "
             "frame-ancestors 'none'; script-src 'self' 'unsafe-inline' 'unsafe-eval' vexal:; "
             "style-src 'self' 'unsafe-inline' https:; img-src 'self' data: blob: https: vexal: asset:; "
             "font-src 'self' data: https: vexal: asset:; connect-src 'self' ") +
         "http://127.0.0.1:" + dev_server + " http://localhost:" + dev_server +
         " http://127.0.0.1:" + std::to_string(common::ports::kBridge) + backend_source +
         " https://" VEXAL_API_HOST " https://" VEXAL_WEB_DOMAIN " https://*." VEXAL_HOSTING_DOMAIN
         " https://*." VEXAL_WEB_DOMAIN " https: wss:; worker-src 'self' blob:";
}

std::string development_content_security_policy(std::string_view dev_origin) {
  std::string policy = content_security_policy();
  // The development server tells the page about changed files over a WebSocket of its own.
  const std::string connect = "connect-src 'self' ";
  const std::string reload = "ws://" + std::string(dev_origin.substr(dev_origin.find("://") + 3)) + " ";
  // The searched text must match content_security_policy letter for letter, spaces included. A
  // miss would not throw: npos plus the length wraps round to a small position, and the source
  // would land in another directive.
  policy.insert(policy.find(connect) + connect.size(), reload);
  return policy;
}

SemVer parse_semver(std::string_view text) {
  SemVer v;
  std::string_view core = text;
  // The build part is cut off before the dash is looked for, since it may hold dashes itself:
  // "1.2.3-rc.1+b-5" gives pre "rc.1" and build "b-5". Dots in either part are gone before the
  // core is split.
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    if (v.build.empty()) throw std::invalid_argument("empty build metadata in version \"" + std::string(text) + "\"");
    core = core.substr(0, plus);
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(core.substr(dash + 1));
    if (v.pre.empty()) throw std::invalid_argument("empty pre-release in version \"" + std::string(text) + "\"");
    core = core.substr(0, dash);
  }
  auto d1 = core.find('.');
  auto d2 = d1 == std::string_view::npos ? d1 : core.find('.', d1 + 1);
  if (d2 == std::string_view::npos || core.find('.', d2 + 1) != std::string_view::npos)
    throw std::invalid_argument("version \"" + std::string(text) + "\" is not MAJOR.MINOR.PATCH");
  v.major = number(core.substr(0, d1), "major version");
  v.minor = number(core.substr(d1 + 1, d2 - d1 - 1), "minor version");
  v.patch = number(core.substr(d2 + 1), "patch version");
  return v;
}

Url parse_url(std::string_view text) {
  auto u = common::url::parse(text);
  if (!u) throw std::invalid_argument(u.error);
  // Url has no field for user information, so such an address is refused rather than silently
  // shortened.
  if (!u->userinfo.empty()) throw std::invalid_argument("invalid host: " + std::string(text));
  return Url{u->scheme, u->host, u->path_query, u->port};
}

AppContext build_app_context(shell::PageFileTable table, const AppContextInputs& inputs) {
  AppContext ctx;
  AppConfig& c = ctx.config;
  c.product_name = "Vexal IDE";
  c.version = inputs.version;
  c.identifier = "com.vexal.ide";

  WindowConfig main;
  main.label = "main";
  main.url = "/";
  main.title = "Vexal IDE";
  main.width = 1440;
  main.height = 900;
  main.min_width = 1000;
  main.min_height = 640;
  main.decorations = false;
  c.windows.push_back(std::move(main));

  c.csp = content_security_policy();
  // The development server's address is checked; only a development build loads from it.
  const Url dev = parse_url(inputs.dev_url);
  if (inputs.development) {
    // Put together from the parsed parts, which leaves out the path and its slash; without a port
    // the colon goes too.
    std::string origin = dev.scheme + "://" + dev.host + (dev.port ? ":" + std::to_string(*dev.port) : "");
    c.dev_server = DevServer{origin, development_content_security_policy(origin)};
  }
  c.bundle.external_bin = {"binaries/vexal-mcp-bridge"};
  c.facilities = nlohmann::json::object();
  c.facilities["deep-link"] = {{"desktop", {{"schemes", {"vexalide"}}}}};

  ctx.assets = table;
  ctx.default_icon = Icon{kDefaultIcon, 32, 32};

  ctx.package.name = c.product_name;
  ctx.package.version = parse_semver(c.version);

  ctx.access = shell::parse_access_list(inputs.access_list_json ? std::string_view(*inputs.access_list_json)
                                                                : shell::builtin_access_list_json());
  ctx.global_scripts = kGlobalScripts;
  return ctx;
}

AppContext build_app_context(shell::PageFileTable table) { return build_app_context(table, AppContextInputs{}); }

}  // namespace vexal::ide
