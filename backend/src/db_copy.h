// Moving a deployment from SQLite to PostgreSQL: `vexal-backend db copy --from FILE --to URL`.
#pragma once
#include <iosfwd>
#include <string>

#include "store.h"

namespace vexal::backend {

// Copies every account, token, session and usage window of the SQLite file `from` (opened
// read-only; the node using it should be stopped) into the PostgreSQL database of `to`, whose
// schema is made first. All or nothing, in one transaction; refused when the target already
// holds accounts or sessions. Writes one line per table to `progress`. Throws with a message.
void copy_sqlite_to_postgres(const std::string& from, const StoreOptions& to, std::ostream& progress);

}  // namespace vexal::backend
