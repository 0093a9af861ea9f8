/*
 * Fills a buffer with random bytes from the kernel, asking again until it is full or a call fails.
 */
#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace vexal::platform {

bool fill_random(std::span<std::uint8_t> out, std::string& error) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = std::string("getrandom failed: ") + std::strerror(errno) + " (os error " + std::to_string(errno) + ")";
      return false;
    }
    // getrandom may give fewer bytes than asked, so the next call starts behind these.
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace vexal::platform
