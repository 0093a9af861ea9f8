// The host's permission manifests, capabilities and access list: any document is read or
// refused with an exception that says why (they are data compiled into the program, so a
// refusal at build time is the right end), and resolution terminates.
#include <stdexcept>

#include "common/json_strict.h"
#include "fuzz_support.h"
#include "shell/access.h"
#include "shell/permissions.h"

using namespace vexal;
using namespace vexal::ide;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  try {
    shell::AccessList list = shell::parse_access_list(text);
    (void)shell::check_access(list, "plugin:fs|read_file", "main", "main", {true, "vexal://localhost/"});
  } catch (const std::exception& e) {
    fuzz::expect(e.what()[0] != '\0', "a refused access list says why");
  }
  auto doc = common::json::parse_strict(text);
  if (!doc) return 0;
  shell::ManifestMap manifests;
  std::vector<shell::Capability> capabilities;
  // The document as a manifest, as a capability, and as a list of both.
  auto take = [&](const nlohmann::json& v) {
    try {
      shell::add_manifest(manifests, v);
    } catch (const std::exception&) {}
    try {
      capabilities.push_back(shell::parse_capability(v));
    } catch (const std::exception&) {}
  };
  take(*doc);
  if (doc->is_array())
    for (const auto& v : *doc) take(v);
  try {
    (void)shell::resolve_access(manifests, capabilities);
  } catch (const std::exception& e) {
    fuzz::expect(e.what()[0] != '\0', "an identifier that names nothing is named");
  }
  return 0;
}
