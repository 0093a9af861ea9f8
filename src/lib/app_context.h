// The compiled-in application context: identity, the window "main", the
// content security policy, build and bundle declarations, facility settings,
// package information, the default window icon, the embedded page files and
// the access authority. Built once on the context-creation thread.
#pragma once

#include "common/ports.h"
#include "shell/access.h"
#include "shell/page_files.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vexal::ide {

// The settings of a window that the host reads when it creates the window;
// everything else about it is the platform's default.
struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";
  std::string title;
  int width = 800, height = 600;
  std::optional<int> min_width, min_height;
  bool create = true, visible = true, focus = true;
  bool resizable = true;
  bool decorations = true;
};

struct Url {
  std::string scheme, host, path;
  std::optional<std::uint16_t> port;
};

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre, build;
};

struct BundleConfig {
  std::vector<std::string> external_bin;  // programs shipped beside the executable
};

// The page's development server, in a development build only: the window loads the page
// from it instead of the embedded files, and the channel admits calls from its origin.
struct DevServer {
  std::string origin;  // "http://127.0.0.1:1421"
  std::string csp;     // the policy its pages get (the host does not serve them)
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  std::string csp;
  BundleConfig bundle;
  nlohmann::json facilities;            // facility name -> settings
  std::optional<DevServer> dev_server;  // development builds only; a release build never has one
};

// What the program's information queries answer.
struct PackageInfo {
  std::string name;
  SemVer version;
};

struct Icon {
  std::span<const std::uint8_t> rgba;
  int width = 0, height = 0;
};

struct AppContext {
  AppConfig config;
  PackageInfo package;
  Icon default_icon;
  shell::PageFileTable assets;
  shell::AccessList access;  // the resolved access list of the page's windows
  std::span<const std::string_view> global_scripts;
};

// Whether this is a development build (cmake -DVEXAL_DEV=ON, scripts/dev.sh).
#ifdef VEXAL_DEV_BUILD
inline constexpr bool kDevelopmentBuild = true;
#else
inline constexpr bool kDevelopmentBuild = false;
#endif

// The constants the build checks; a test can hand in broken ones.
struct AppContextInputs {
  std::string dev_url = "http://127.0.0.1:" + std::to_string(common::ports::kDevServer) + "/";
  bool development = kDevelopmentBuild;  // load the page from dev_url
  std::string version = "0.1.0";
  std::optional<std::string> access_list_json;  // default: the list compiled in
};

// The policy text of the page, before any page's hashes are added.
std::string content_security_policy();
// The policy of the development server's pages: the same, with its reload channel admitted.
std::string development_content_security_policy(std::string_view dev_origin);

SemVer parse_semver(std::string_view text);  // throws on a bad version
Url parse_url(std::string_view text);        // throws on a bad URL

// Throws when one of the checked constants is bad (the caller ends the process).
AppContext build_app_context(shell::PageFileTable table, const AppContextInputs& inputs);
AppContext build_app_context(shell::PageFileTable table);

}  // namespace vexal::ide
