#include "common/os_error.h"

#include <cstring>

namespace vexal::common {

std::string os_error_text(int os_code) {
  char buf[256];
  // GNU strerror_r: thread-safe, returns the message (maybe not in buf).
  std::string msg = ::strerror_r(os_code, buf, sizeof buf);
  while (!msg.empty() && (msg.back() == ' ' || msg.back() == '\n' || msg.back() == '\r' || msg.back() == '\t'))
    msg.pop_back();
  return msg + " (os error " + std::to_string(os_code) + ")";
}

std::string os_error_text(const std::error_code& ec) { return os_error_text(ec.value()); }

}  // namespace vexal::common