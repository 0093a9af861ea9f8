// The backend's reading of a request's JSON body, shared by every route: any body is refused
// or gives a value that can be walked through checked accessors and written back. The limits a
// route sets are checked while the body is read: a body within them (values counted, members
// written back compactly) is taken as a plain parse would take it, and one past them is refused.
#include <httplib.h>

#include <optional>

#include "common/json_strict.h"
#include "fuzz_support.h"
#include "http_util.h"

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

// Values and member names, every level, as the limits count them.
std::size_t values_in(const Json& v) {
  std::size_t n = 1;
  if (v.is_object())
    for (const auto& [key, value] : v.items()) n += 1 + values_in(value);
  else if (v.is_array())
    for (const auto& item : v) n += values_in(item);
  return n;
}

// Counts the values and names of a text as it is read, duplicates included.
struct Counter {
  std::size_t n = 0;
  bool one() {
    ++n;
    return true;
  }
  bool null() { return one(); }
  bool boolean(bool) { return one(); }
  bool number_integer(Json::number_integer_t) { return one(); }
  bool number_unsigned(Json::number_unsigned_t) { return one(); }
  bool number_float(Json::number_float_t, const Json::string_t&) { return one(); }
  bool string(Json::string_t&) { return one(); }
  bool binary(Json::binary_t&) { return one(); }
  bool start_object(std::size_t) { return one(); }
  bool key(Json::string_t&) { return one(); }
  bool end_object() { return true; }
  bool start_array(std::size_t) { return one(); }
  bool end_array() { return true; }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception&) {
    return false;
  }
};

const BodyLimits kLimits[] = {
    {8, {}},
    {40, {{"tools", 24, "The tool list is too large."}, {"name", 10, "name is too large."}}},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  httplib::Request req;
  req.body.assign(reinterpret_cast<const char*>(data), size);
  const bool plain_ok = req.body.find('\0') == std::string::npos && common::json::within_depth(req.body);
  const Json plain = plain_ok ? Json::parse(req.body, nullptr, false) : Json();
  // Compared exactly only when no name came twice (the document keeps the last of them).
  std::optional<Json> strict;
  if (plain_ok && !plain.is_discarded()) {
    Counter counted;
    Json::sax_parse(req.body, &counted);
    if (counted.n == values_in(plain)) strict = plain;
  }
  for (const auto& limits : kLimits) {
    auto body = json_body(req, limits);
    fuzz::expect(body ? body.error.empty() : !body.error.empty(), "a body is either read or refused with a reason");
    if (req.body.empty()) {
      fuzz::expect(body && body->is_object() && body->empty(), "an empty body reads as {}");
      continue;
    }
    if (!plain_ok || plain.is_discarded()) {
      // Refused as invalid, or as too large when a limit is passed before the fault.
      fuzz::expect(!body && (body.kind == common::ErrorKind::invalid || body.kind == common::ErrorKind::too_large),
                   "what a plain parse refuses is refused");
      continue;
    }
    if (strict) {
      bool within = values_in(*strict) <= limits.max_values;
      for (const auto& m : limits.members)
        if (const Json* v = member(*strict, m.key); v && dump_json(*v).size() > m.max_bytes) within = false;
      if (within) {
        fuzz::expect(body && *body == *strict, "a body within the limits reads as a plain parse");
      } else if (!body) {
        fuzz::expect(body.kind == common::ErrorKind::too_large, "a body past a limit is refused as too large");
      } else {
        // The member check counts from below (commas and escapes aside): it may let a member a
        // little past its size through, which the handler's exact check refuses.
        fuzz::expect(values_in(*body) <= limits.max_values, "no more values than the limit");
      }
    }
    if (!body) continue;
    fuzz::expect(common::json::nesting_depth(*body) <= common::json::kMaxDepth,
                 "an accepted body is within the depth limit");
    std::size_t seen = 0;
    walk(*body, seen);
    // The context route stores the tools list as text; the error paths echo values.
    (void)dump_json(*body);
  }
  return 0;
}
