/*
 * Fills a buffer from the kernel's getrandom and turns random bytes into hex or base64url text.
 * Both text functions go through random_text, which draws raw bytes with random_bytes, encodes
 * them and overwrites the raw copy. The source is a callable passed in by the caller, and the
 * error text it writes travels back unchanged in the result.
 */
#include "common/random.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/encoding.h"

namespace vexal::common::platform {

bool fill_random(std::span<std::uint8_t> out, std::string& error) {
  size_t done = 0;
  while (done < out.size()) {
    // getrandom may give fewer bytes than asked, so each call fills on from `done`.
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

}  // namespace vexal::common::platform

namespace vexal::common::encoding {

Result<std::string> random_bytes(std::size_t bytes, const RandomSource& source) {
  std::string out(bytes, '\0');
  std::string error;
  // The source writes straight into the string's storage, which therefore has its full size
  // beforehand.
  if (!source({reinterpret_cast<std::uint8_t*>(out.data()), out.size()}, error))
    return Result<std::string>::fail(std::move(error));
  return Result<std::string>::ok(std::move(out));
}

namespace {

// The bytes of `source` in the text `encode` makes of them; the bytes wiped once encoded.
template <class Encode>
Result<std::string> random_text(std::size_t bytes, const RandomSource& source, Encode encode) {
  auto raw = random_bytes(bytes, source);
  if (!raw) return raw;
  std::string text = encode(*raw);
  std::fill(raw->begin(), raw->end(), '\0');
  return Result<std::string>::ok(std::move(text));
}

}  // namespace

Result<std::string> random_hex(std::size_t bytes, const RandomSource& source) {
  return random_text(bytes, source, [](std::string_view b) { return hex(b); });
}

Result<std::string> random_base64url(std::size_t bytes, const RandomSource& source) {
  return random_text(bytes, source, [](std::string_view b) { return base64url(b); });
}

}  // namespace vexal::common::encoding
