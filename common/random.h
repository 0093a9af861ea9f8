// The system's random source, and the secrets made of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "common/result.h"

namespace vexal::common::platform {

// Fills `out` completely; on failure returns false and says why in `error`.
bool fill_random(std::span<std::uint8_t> out, std::string& error);

}  // namespace vexal::common::platform

namespace vexal::common::encoding {

using RandomSource = std::function<bool(std::span<std::uint8_t>, std::string&)>;

// `bytes` bytes of `source` (the system's by default), as they are: keys, nonces.
Result<std::string> random_bytes(std::size_t bytes, const RandomSource& source = platform::fill_random);
// `bytes` bytes of `source` as lower-case hexadecimal digits: the bridge token, the channel key.
// The bytes are wiped once encoded.
Result<std::string> random_hex(std::size_t bytes, const RandomSource& source = platform::fill_random);
// `bytes` bytes of `source` as unpadded base64url: the backend's tokens and ids. The bytes are
// wiped once encoded.
Result<std::string> random_base64url(std::size_t bytes, const RandomSource& source = platform::fill_random);

}  // namespace vexal::common::encoding
