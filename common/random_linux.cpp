#include "common/random.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "common/encoding.h"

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
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace vexal::platform

namespace vexal::encoding {

Result<std::string> random_hex(std::size_t bytes, const RandomSource& source) {
  std::vector<std::uint8_t> raw(bytes);
  std::string error;
  if (!source(raw, error)) return Result<std::string>::fail(std::move(error));
  std::string text = hex(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
  std::fill(raw.begin(), raw.end(), std::uint8_t{0});
  return Result<std::string>::ok(std::move(text));
}

}  // namespace vexal::encoding
