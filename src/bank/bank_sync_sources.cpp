/*
 * Sums up the browser connections in one pass over their rows, then counts the downloaded runs
 * with a second query.
 */
#include "bank/bank_sync_sources.hpp"

#include "core/text.hpp"

namespace quorvanta::bank {

BrowserConnectionHealth browser_connection_health(Db& db) {
    BrowserConnectionHealth health;
    for (const Row& row : db.query("SELECT last_sync_at, last_error FROM bank_sync_connections")) {
        ++health.connections;
        const std::string synced = row.text("last_sync_at");
        // Compared as text, so the greatest is the latest only while the stored times share one
        // sortable format.
        if (synced > health.latest_sync_at) health.latest_sync_at = synced;
        if (!text::trim(row.text("last_error")).empty()) ++health.errors;
    }
    // COUNT gives a row even when there are no runs, so the result can be dereferenced.
    health.waiting_downloads =
        db.query_one("SELECT COUNT(*) AS n FROM bank_sync_runs WHERE status = 'downloaded'")
            ->integer("n");
    return health;
}

}  // namespace quorvanta::bank
