// The encodings: each decoder reads back what its encoder wrote, and takes any text without
// reading past it.
#include "common/encoding.h"

#include <string>

#include "fuzz_support.h"

using namespace vexal;

// Uses the input twice: first as raw bytes to encode and decode again, then as encoded text handed
// straight to the decoders, where malformed input is normal and only the result's size or range is
// checked.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = fuzz::text_of(data, size);
  auto roundtrip = [&](const std::optional<std::string>& back, const char* what) {
    fuzz::expect(back.has_value() && *back == in, what);
  };
  roundtrip(common::encoding::base64url_decode(common::encoding::base64url(in)), "base64url reads back");
  // The URL-safe decoder must also take the standard alphabet and its "=" padding.
  roundtrip(common::encoding::base64url_decode(common::encoding::base64(in)), "padded base64 reads back");
  roundtrip(common::encoding::base32_decode(common::encoding::base32(in)), "base32 reads back");
  roundtrip(common::encoding::hex_decode(common::encoding::hex(in)), "hex reads back");
  std::string escaped;
  // Every byte is escaped, even plain letters, so "A" becomes "%41" and no byte passes through
  // unescaped.
  for (unsigned char c : in) escaped += "%" + common::encoding::hex(std::string(1, static_cast<char>(c)));
  fuzz::expect(common::encoding::percent_decode(escaped) == in, "percent-decoding reads back every byte");

  // Any text: decoders refuse or decode, never read past it.
  (void)common::encoding::base64url_decode(in);
  (void)common::encoding::base32_decode(in);
  // An odd number of digits can never satisfy this, so such input has to be refused.
  if (auto h = common::encoding::hex_decode(in))
    fuzz::expect(h->size() * 2 == in.size(), "hex: one byte per two digits");
  fuzz::expect(common::encoding::percent_decode(in).size() <= in.size(), "percent-decoding never grows");
  for (char c : in) {
    int d = common::encoding::hex_digit(c);
    // -1 marks a character that is no hex digit.
    fuzz::expect(d >= -1 && d < 16, "a hex digit's value");
  }
  return 0;
}
