// The PostgreSQL store's schema: one step per version, the same tables and versions as the SQLite
// store's, applied when a node starts.
#pragma once
#include "pg_conn.h"

namespace vexal::backend::pg {

// Brings the database to this build's schema in the caller's transaction, under an advisory lock,
// so of nodes starting together one migrates and the others then find the schema current. A
// database whose schema is newer than this build's is refused (NewerSchema).
void migrate(Connection& c);

}  // namespace vexal::backend::pg
