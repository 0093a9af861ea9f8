// The operating-system error text of every native command:
// the system's message without trailing white space, then " (os error N)".
#pragma once

#include <string>
#include <system_error>

namespace vexal::common {

std::string os_error_text(int os_code);
std::string os_error_text(const std::error_code& ec);

}  // namespace vexal::common