/*
 * Turns the access list's JSON text into typed grants and scopes, writes them back, and decides
 * from them whether one call of a page may run. Parsing throws on malformed input, so later checks
 * meet only label patterns whose brackets were tested. For a call, classify_origin settles whether
 * the page is local, check_access picks the grants that match it, and command_scope joins the
 * scopes those grants point to. No state is kept between calls.
 */
#include "shell/access.h"

#include <fnmatch.h>

#include <stdexcept>

namespace vexal::ide::shell {
namespace {

// glob_matches takes any non-zero result of fnmatch as "no match", so a broken bracket would go
// unnoticed there; it is refused here, while the list is read.
void check_glob(const std::string& glob) {
  for (size_t i = 0; i < glob.size(); ++i) {
    if (glob[i] == '[') {
      // The search skips the set's first character, which may itself be "]": "[]a]" closes at
      // index 3, while "[]" finds no close and throws.
      size_t close = glob.find(']', i + 2);
      if (close == std::string::npos) throw std::invalid_argument("invalid label pattern \"" + glob + "\": unclosed [");
      i = close;
    } else if (glob[i] == ']') {
      throw std::invalid_argument("invalid label pattern \"" + glob + "\": stray ]");
    }
  }
}

// The whole label has to match, and with flags 0 a "*" also spans "/" and a leading dot. The view
// is copied because fnmatch needs a terminated string.
bool glob_matches(const std::string& glob, std::string_view label) {
  return fnmatch(glob.c_str(), std::string(label).c_str(), 0) == 0;
}

std::vector<AccessEntry> read_entries(const nlohmann::json& list) {
  std::vector<AccessEntry> out;
  for (const auto& e : list) {
    AccessEntry entry;
    const std::string origin = e.at("origin").get<std::string>();
    if (origin == "local") {
      entry.local_origin = true;
    } else if (origin.rfind("remote:", 0) == 0) {
      entry.local_origin = false;
      entry.remote_url_pattern = origin.substr(7);
    } else {
      throw std::invalid_argument("invalid origin \"" + origin + "\"");
    }
    for (const auto& w : e.value("windows", nlohmann::json::array())) {
      entry.windows.push_back(w.get<std::string>());
      check_glob(entry.windows.back());
    }
    for (const auto& w : e.value("webviews", nlohmann::json::array())) {
      entry.webviews.push_back(w.get<std::string>());
      check_glob(entry.webviews.back());
    }
    // An absent scope stays unset, which differs from scope id 0.
    if (e.contains("scope")) entry.scope = e.at("scope").get<std::uint64_t>();
    out.push_back(std::move(entry));
  }
  return out;
}

AccessScope read_scope(const nlohmann::json& s) {
  AccessScope scope;
  for (const auto& v : s.value("allow", nlohmann::json::array())) scope.allow.push_back(v);
  for (const auto& v : s.value("deny", nlohmann::json::array())) scope.deny.push_back(v);
  return scope;
}

nlohmann::json write_entries(const std::vector<AccessEntry>& entries) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& e : entries) {
    // Both label lists are written even when empty, but the scope only when set, so that reading
    // the entry back does not invent an id.
    nlohmann::json j = {{"origin", e.local_origin ? std::string("local") : "remote:" + e.remote_url_pattern},
                        {"windows", e.windows},
                        {"webviews", e.webviews}};
    if (e.scope) j["scope"] = *e.scope;
    out.push_back(std::move(j));
  }
  return out;
}

// Each inner pair starts with a string, so nlohmann::json builds an object here and not an array
// of arrays.
nlohmann::json write_scope(const AccessScope& s) { return {{"allow", s.allow}, {"deny", s.deny}}; }

}  // namespace

AccessList parse_access_list(std::string_view json_text) {
  const auto doc = nlohmann::json::parse(json_text);
  AccessList list;
  const auto object_at = [&](const char* name) {
    auto it = doc.find(name);
    return it == doc.end() ? nlohmann::json::object() : *it;
  };
  for (const auto& el : doc.at("allowed").items()) {
    list.allowed[el.key()] = read_entries(el.value());
    // After parsing, each command under `allowed` therefore has at least one entry; an empty array
    // counts as malformed.
    if (list.allowed[el.key()].empty()) throw std::invalid_argument("no grant for \"" + el.key() + "\"");
  }
  // Named locals keep these sections alive through the loops below: items() only refers to its
  // object, and a temporary would be gone before the first step.
  const nlohmann::json denied = object_at("denied"), command_scopes = object_at("commandScopes"),
                       global_scopes = object_at("globalScopes");
  for (const auto& el : denied.items()) list.denied[el.key()] = read_entries(el.value());
  // JSON keys are strings, so the id goes through text: "12" becomes 12 here and "12" again in
  // dump_access_list. A key that does not start with a number throws.
  for (const auto& el : command_scopes.items()) list.command_scopes[std::stoull(el.key())] = read_scope(el.value());
  for (const auto& el : global_scopes.items()) list.global_scopes[el.key()] = read_scope(el.value());
  list.has_app_manifest = doc.value("hasAppManifest", false);
  return list;
}

std::string dump_access_list(const AccessList& list) {
  nlohmann::json doc = nlohmann::json::object();
  doc["allowed"] = nlohmann::json::object();
  for (const auto& [key, entries] : list.allowed) doc["allowed"][key] = write_entries(entries);
  doc["denied"] = nlohmann::json::object();
  for (const auto& [key, entries] : list.denied) doc["denied"][key] = write_entries(entries);
  doc["commandScopes"] = nlohmann::json::object();
  for (const auto& [id, scope] : list.command_scopes) doc["commandScopes"][std::to_string(id)] = write_scope(scope);
  doc["globalScopes"] = nlohmann::json::object();
  for (const auto& [key, scope] : list.global_scopes) doc["globalScopes"][key] = write_scope(scope);
  doc["hasAppManifest"] = list.has_app_manifest;
  return doc.dump(1);
}

CallOrigin classify_origin(std::string_view page_url, std::string_view app_origin,
                           std::optional<std::string_view> dev_origin) {
  auto starts_origin = [&](std::string_view origin) {
    if (origin.ends_with('/')) origin.remove_suffix(1);
    if (!page_url.starts_with(origin)) return false;
    return page_url.size() == origin.size() || page_url[origin.size()] == '/' || page_url[origin.size()] == '?' ||
           page_url[origin.size()] == '#';
  };
  CallOrigin o;
  o.url = std::string(page_url);
  o.local = starts_origin(app_origin) || (dev_origin && starts_origin(*dev_origin));
  if (!o.local) {
    // <scheme>.localhost under the app origin's scheme.
    auto sep = app_origin.find("://");
    if (sep != std::string_view::npos) {
      std::string scheme(app_origin.substr(0, sep));
      std::string alt = scheme + "://" + scheme + ".localhost";
      o.local = starts_origin(alt);
    }
  }
  return o;
}

// The order decides the result: a matching denial wins over everything, then comes the exemption
// for local pages, and only then are grants looked up.
AccessDecision check_access(const AccessList& list, std::string_view command, std::string_view webview_label,
                            std::string_view window_label, const CallOrigin& origin) {
  AccessDecision d;
  const std::string key(command);
  auto matches = [&](const AccessEntry& e) {
    // An entry speaks for local or for remote pages, not both. After that one matching label is
    // enough, and an entry with two empty label lists matches nothing.
    if (e.local_origin != origin.local) return false;
    if (!e.local_origin && fnmatch(e.remote_url_pattern.c_str(), origin.url.c_str(), 0) != 0) return false;
    for (const auto& w : e.webviews)
      if (glob_matches(w, webview_label)) return true;
    for (const auto& w : e.windows)
      if (glob_matches(w, window_label)) return true;
    return false;
  };
  if (auto it = list.denied.find(key); it != list.denied.end()) {
    for (const auto& e : it->second)
      if (matches(e)) {
        d.error = not_allowed_text(command);
        return d;
      }
  }
  // Without an app manifest, local pages may run the app's own commands with no grant, and
  // `entries` stays empty. Facility commands and remote pages still need one.
  if (!list.has_app_manifest && origin.local && !command.starts_with(kFacilityCommandPrefix)) {
    d.allowed = true;
    return d;
  }
  // The search goes on after the first match, because command_scope joins the scopes of all the
  // matching grants.
  if (auto it = list.allowed.find(key); it != list.allowed.end())
    for (const auto& e : it->second)
      if (matches(e)) d.entries.push_back(e);
  if (d.entries.empty()) {
    d.error = not_allowed_text(command);
    return d;
  }
  d.allowed = true;
  return d;
}

// Entries without a scope, or with an id the list does not hold, add nothing. Values are appended
// as they come, so two entries with the same id add them twice. Only command_scopes is read here,
// not global_scopes.
AccessScope command_scope(const AccessList& list, const std::vector<AccessEntry>& entries) {
  AccessScope out;
  for (const auto& e : entries) {
    if (!e.scope) continue;
    auto it = list.command_scopes.find(*e.scope);
    if (it == list.command_scopes.end()) continue;
    out.allow.insert(out.allow.end(), it->second.allow.begin(), it->second.allow.end());
    out.deny.insert(out.deny.end(), it->second.deny.begin(), it->second.deny.end());
  }
  return out;
}

std::string not_allowed_text(std::string_view name) { return "Command " + std::string(name) + " not allowed by ACL"; }
std::string not_found_text(std::string_view name) { return "Command " + std::string(name) + " not found"; }

}  // namespace vexal::ide::shell
