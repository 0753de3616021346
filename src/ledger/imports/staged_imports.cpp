#include "ledger/imports/staged_imports.hpp"

#include <chrono>

#include "core/clock.hpp"

namespace quorvanta::ledger {

int remove_expired_staged_imports(Db& db) {
    const std::string cutoff = clock::sql_timestamp(clock::now() - std::chrono::hours(24));
    db.execute("DELETE FROM staged_imports WHERE created_at < :cutoff", {{":cutoff", cutoff}});
    int removed = db.changes();
    db.execute(R"sql(
        DELETE FROM statement_history_imports WHERE status = 'staged' AND created_at < :cutoff)sql",
               {{":cutoff", cutoff}});
    removed += db.changes();
    db.commit();
    return removed;
}

}  // namespace quorvanta::ledger
