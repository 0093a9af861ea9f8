// The backend's reading of a request's JSON body, shared by every route: any body is refused
// or gives a value that can be walked through checked accessors and written back.
#include <httplib.h>

#include "common/json_strict.h"
#include "fuzz_support.h"
#include "http_util.hpp"

using namespace vexal;
using namespace vexal::backend;

namespace {

// Visits every value the way the handlers read them: members by name through member().
void walk(const Json& v, std::size_t& seen) {
  if (++seen > 100000) return;
  if (v.is_object()) {
    for (const char* key : {"messages", "role", "content", "tools", "model", "email", "password", "code", "token"})
      if (const Json* m = member(v, key)) walk(*m, seen);
    for (const auto& [key, value] : v.items()) walk(value, seen);
  } else if (v.is_array()) {
    fuzz::expect(member(v, "role") == nullptr, "an array has no members");
    for (const auto& item : v) walk(item, seen);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  httplib::Request req;
  req.body.assign(reinterpret_cast<const char*>(data), size);
  auto body = json_body(req);
  if (!body) return 0;
  fuzz::expect(json::nesting_depth(*body) <= json::kMaxDepth, "an accepted body is within the depth limit");
  std::size_t seen = 0;
  walk(*body, seen);
  // The context route stores the tools list as text; the error paths echo values.
  (void)dump_json(*body);
  return 0;
}
