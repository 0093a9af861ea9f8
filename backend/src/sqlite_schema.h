// The SQLite store's schema: one step per version, the same tables and versions as the PostgreSQL
// store's, applied when the store opens its file.
#pragma once
#include "sqlite_conn.h"

namespace vexal::backend::sqlite {

// Brings the file to this build's schema in a write transaction of its own, so of nodes starting
// together on one file one migrates and the others then find the schema current. A file whose
// schema is newer than this build's is refused (NewerSchema).
void migrate(Conn& db);

}  // namespace vexal::backend::sqlite
