/*
 * Unequal lengths and empty input are settled first, so sodium_memcmp reads equally many bytes.
 */
#include "common/secret.h"

#include <sodium.h>

namespace vexal::common {

bool secret_equals(std::string_view a, std::string_view b) {
  if (a.size() != b.size() || a.empty()) return false;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace vexal::common
