#include "lib/setup.h"

namespace vexal {

void setup_app(shell::Host&) {}

void on_second_instance(shell::Host& host, const std::vector<std::string>&, const std::string&) {
    if (auto* w = host.window("main")) w->show_and_focus();
}

bool app_invoke_handler(shell::InvokeCall&) { return false; }

}  // namespace vexal
