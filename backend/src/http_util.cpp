/*
 * Turns request paths, error kinds and bodies into the backend's HTTP behaviour. Error answers go
 * from a kind through one status map to a body shaped for the API the path belongs to. JSON bodies
 * are parsed through a builder that counts while nlohmann's parser reads, so a body over its
 * limits stops the parse instead of being built in full. The parse result and the builder's
 * message together decide between a document, a too_large failure and an invalid one.
 */
#include "http_util.h"

#include "common/json_strict.h"

namespace vexal::backend {

// The prefix ends in a slash, so a bare "/api/auth" counts as the IDE API.
Api api_of(std::string_view path) { return path.starts_with("/api/auth/") ? Api::sign_in : Api::ide; }

int status_of(common::ErrorKind kind) {
  switch (kind) {
    case common::ErrorKind::invalid:
      return 400;
    case common::ErrorKind::unauthorized:
      return 401;
    case common::ErrorKind::refused:
      return 403;
    case common::ErrorKind::not_found:
      return 404;
    case common::ErrorKind::too_large:
      return 413;
    case common::ErrorKind::rate_limited:
      return 429;
    case common::ErrorKind::unavailable:
      return 503;
    // These kinds share 500. Listing them without a default label lets a compiler warn when a kind
    // is added and not mapped.
    case common::ErrorKind::other:
    case common::ErrorKind::closed:
    case common::ErrorKind::timeout:
    case common::ErrorKind::protocol:
    case common::ErrorKind::io:
      break;
  }
  return 500;
}

void answer_error(httplib::Response& res, Api api, common::ErrorKind kind, const std::string& message) {
  error_body(res, api, status_of(kind), message);
}

void error_body(httplib::Response& res, Api api, int status, const std::string& message) {
  res.status = status;
  const Json body = api == Api::ide ? Json{{"error", Json{{"message", message}}}} : Json{{"error", message}};
  res.set_content(dump_json(body), "application/json");
}

void send_json(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_content(body, "application/json");
}

std::string bearer_of(const httplib::Request& req) {
  std::string h = req.get_header_value("Authorization");
  // The scheme and its space are seven characters, compared without regard to case; a shorter
  // header or another scheme gives "".
  if (h.size() < 7 || lower_ascii(h.substr(0, 7)) != "bearer ") return "";
  return trim_ascii(h.substr(7));
}

size_t body_limit(std::string_view path) {
  if (path.starts_with("/api/auth/") || path.starts_with("/settings") || path == "/register" ||
      path.starts_with("/dev/oauth/"))
    return kMaxSignInBody;
  // An exact match: a path below it, such as "/ide/v1/sessions/abc", gets the general limit.
  if (path == "/ide/v1/sessions") return kMaxNewSessionBody;
  return kMaxBody;
}

namespace {

// nlohmann's own document builder, stopped as soon as the body passes a limit: the values it
// may hold, and the compact size of the members named (counted from below: the quotes, names,
// commas and texts that writing it back takes at least).
class LimitedBuilder {
 public:
  // The false keeps the document builder from throwing. The limits are held by reference and must
  // outlive the builder.
  LimitedBuilder(Json& out, const BodyLimits& limits) : dom_(out, false), limits_(limits) {}

  // Every event is counted before it reaches the document, and a false return makes the parser
  // stop there.
  bool null() { return value(4) && dom_.null(); }
  bool boolean(bool v) { return value(v ? 4 : 5) && dom_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return value(digits(v)) && dom_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return value(digits(v)) && dom_.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const Json::string_t& s) {
    return value(s.size()) && dom_.number_float(v, s);
  }
  bool string(Json::string_t& v) { return value(v.size() + 2) && dom_.string(v); }
  bool binary(Json::binary_t& v) { return value(v.size()) && dom_.binary(v); }
  bool start_object(std::size_t n) {
    if (!value(2)) return false;
    ++depth_;
    return dom_.start_object(n);
  }
  // A name directly in the top-level object chooses which limit applies to what follows, or none,
  // and starts its count at zero. Deeper names leave the choice alone and add to the count.
  bool key(Json::string_t& k) {
    if (depth_ == 1) {
      member_ = nullptr;
      for (const auto& m : limits_.members)
        if (m.key == k) member_ = &m;
      member_bytes_ = 0;
    }
    // Three more than the name: two quotes and the colon.
    return value(k.size() + 3, true) && dom_.key(k);
  }
  bool end_object() { return close() && dom_.end_object(); }
  bool start_array(std::size_t n) {
    if (!value(2)) return false;
    ++depth_;
    return dom_.start_array(n);
  }
  bool end_array() { return close() && dom_.end_array(); }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception&) {
    // Leaves too_large empty, by which json_body tells a syntax error from a passed limit.
    return false;
  }

  std::string too_large;

 private:
  static size_t digits(uint64_t v) { return std::to_string(v).size(); }
  static size_t digits(int64_t v) { return std::to_string(v).size(); }

  // One more value (or member name) that takes at least `bytes` written back (commas not
  // counted, so no body the handler's exact check would take is refused here).
  bool value(size_t bytes, bool is_key = false) {
    // Names count as well: {"a":1} uses three, for the object, the name and the number.
    if (++values_ > limits_.max_values) {
      too_large = "The request is too large.";
      return false;
    }
    // The limited member's own name is left out, its value is not. With a limit on "a",
    // {"a":{"b":[1,22]}} counts 2 for the object, 4 for "b", 2 for the array, then 1 and 2: 11
    // bytes, against 12 written back with the comma.
    if (member_ && (depth_ > 1 || !is_key)) {
      member_bytes_ += bytes;
      if (member_bytes_ > member_->max_bytes) {
        too_large = std::string(member_->too_large);
        return false;
      }
    }
    return true;
  }
  bool close() {
    // Back at depth 1 means a nested value just closed. A plain value closes nothing, so there the
    // next key() makes the change.
    if (--depth_ == 1) member_ = nullptr;  // the member's value ended
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  const BodyLimits& limits_;
  size_t values_ = 0, depth_ = 0, member_bytes_ = 0;
  const BodyLimits::Member* member_ = nullptr;
};

}  // namespace

common::Result<Json> json_body(const httplib::Request& req, const BodyLimits& limits) {
  using R = common::Result<Json>;
  if (req.body.empty()) return R::ok(Json::object());
  // Depth is checked on the raw text, before the parser or the document sees any nesting.
  if (req.body.find('\0') != std::string::npos || !common::json::within_depth(req.body))
    return R::fail(kNotJsonObject, common::ErrorKind::invalid);
  Json j;
  LimitedBuilder builder(j, limits);
  // The true demands that nothing but whitespace follows the value; the false refuses comments.
  const bool ok = Json::sax_parse(req.body, &builder, nlohmann::json::input_format_t::json, true, false);
  // Asked before ok, since a passed limit also ends the parse with false and would otherwise be
  // reported as bad JSON.
  if (!builder.too_large.empty()) return R::fail(std::move(builder.too_large), common::ErrorKind::too_large);
  if (!ok || j.is_discarded()) return R::fail(kNotJsonObject, common::ErrorKind::invalid);
  return R::ok(std::move(j));
}

// The pointer leads into obj, so it is good only while obj lives and is not changed.
const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

}  // namespace vexal::backend
