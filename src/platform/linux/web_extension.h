// What the host and its web-process extension (web_extension.cpp, loaded
// by WebKit into each web process) share.
#pragma once

namespace vexal::ide::platform::gtk {

// The folder beside the program that holds the extension.
inline constexpr const char* kWebExtensionFolder = "vexal-ide-web-extensions";
// The host's message to a page: collect the page's script garbage now.
inline constexpr const char* kCollectGarbageMessage = "vexal.collect-script-garbage";

}  // namespace vexal::ide::platform::gtk
