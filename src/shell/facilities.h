// The host's five facilities, in the order the host adds them. Their page
// commands arrive with the command channel; what they hold now is what start-up needs.
#pragma once

#include "shell/host.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vexal::ide::shell {

// Hands the arguments of a later start to the running instance.
using SecondInstanceHandler = std::function<void(Host&, const std::vector<std::string>& args, const std::string& cwd)>;
std::unique_ptr<Facility> make_single_instance_facility(SecondInstanceHandler handler);

// The URL as a deep link of one of `schemes` (compared without regard to
// case), in its written form: scheme in lower case, blanks and controls at the
// ends dropped, tabs and line breaks removed, controls, spaces and non-ASCII
// bytes percent-encoded. Nothing when it is no URL of those schemes.
std::optional<std::string> parse_deep_link(std::string_view text, const std::vector<std::string>& schemes);

// Records the deep-link URL the program was started with: exactly one
// argument, a URL of one of the configured schemes.
class DeepLinkFacility : public Facility {
 public:
  std::string_view name() const override { return "deep-link"; }
  std::optional<std::string> start(Host& host) override;
  const std::optional<std::string>& current() const { return current_; }
  // A later start's command line (program path first): acts only on
  // [program, one URL of a configured scheme]; then records the URL and
  // emits "deep-link://new-url" with [url] to the window "main" when it
  // exists. True when it acted.
  bool handle_command_line(Host& host, const std::vector<std::string>& args);
  const std::vector<std::string>& schemes() const { return schemes_; }

 private:
  std::vector<std::string> schemes_;
  std::optional<std::string> current_;
};

std::unique_ptr<Facility> make_shell_facility();
std::unique_ptr<Facility> make_fs_facility();
std::unique_ptr<Facility> make_dialog_facility();

}  // namespace vexal::ide::shell
