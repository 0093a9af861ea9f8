// Choosing the store from the database setting, and what both stores share.
#include <libpq-fe.h>

#include "store.h"
#include "util.h"

namespace vexal::backend {

NewerSchema::NewerSchema(int64_t found, int64_t known)
    : std::runtime_error("the database's schema is version " + std::to_string(found) +
                         ", newer than this vexal-backend knows (version " + std::to_string(known) +
                         "): a newer vexal-backend wrote it. Run that version on this node too; nothing was changed") {}

bool is_postgres_url(const std::string& location) {
  std::string l = lower_ascii(location.substr(0, 13));
  return l.rfind("postgres://", 0) == 0 || l.rfind("postgresql://", 0) == 0;
}

std::string describe_location(const std::string& location) {
  if (!is_postgres_url(location)) return location;
  // libpq's own reading of the URL, so what is shown is what it connects to; the password
  // (in the URL or as a parameter) is left out.
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(location.c_str(), &err);
  if (!opts) {
    // libpq allocated the message, so libpq frees it. The fixed text below stands in for a URL
    // that may still hold a password.
    PQfreemem(err);
    return "postgresql://(a URL that does not parse)";
  }
  std::string user, host, port, dbname;
  for (PQconninfoOption* o = opts; o->keyword; ++o) {
    if (!o->val) continue;
    std::string k = o->keyword;
    if (k == "user") user = o->val;
    // A host wins over a hostaddr whichever comes first: it overwrites one already stored, and a
    // later hostaddr finds the field filled.
    if (k == "host" || (k == "hostaddr" && host.empty())) host = o->val;
    if (k == "port") port = o->val;
    if (k == "dbname") dbname = o->val;
  }
  PQconninfoFree(opts);
  std::string out = "postgresql://";
  if (!user.empty()) out += user + "@";
  out += host.empty() || host[0] == '/' ? "" : host;
  if (!port.empty()) out += ":" + port;
  out += "/" + dbname;
  if (!host.empty() && host[0] == '/') out += " (socket in " + host + ")";
  return out;
}

// The session comes back even when the token is unknown or the session is another account's, so
// the caller must compare owners itself. Files are read for the owner only, and without an account
// the usage windows keep their defaults.
TurnReads Store::turn_reads(const std::string& token_hash, const std::string& session_id) {
  TurnReads r;
  r.who = token_user(token_hash);
  r.session = session(session_id);
  if (!r.who) return r;
  if (r.session && r.session->user_id == r.who->user.id) r.files = session_files(session_id);
  r.five_hour = usage(r.who->user.id, "5h");
  r.week = usage(r.who->user.id, "week");
  return r;
}

TurnReads Store::turn_reads_taking(const std::string& token_hash, const std::string& session_id, SlotAsk& ask) {
  TurnReads r = turn_reads(token_hash, session_id);
  // The slot is asked for only when the token still belongs to the account named in the request;
  // otherwise taken is false and the reads are returned all the same.
  ask.taken = r.who && r.who->user.id == ask.user_id &&
              take_stream_slot(ask.user_id, ask.slot, ask.holder, ask.limit, ask.now, ask.lease_until);
  return r;
}

std::unique_ptr<Store> open_store(const StoreOptions& o) {
  return is_postgres_url(o.location) ? open_postgres_store(o) : open_sqlite_store(o);
}

}  // namespace vexal::backend
