/*
 * Condenses the state of the bridge connections and their accounts into one SimpleFinHealth, using
 * two queries that only read. The first covers connections, the second errors of accounts linked
 * to the ledger.
 */
#include "bank/simplefin_health.hpp"

#include <chrono>

#include "core/clock.hpp"

namespace quorvanta::bank {

// An error text counts once blanks, tabs and line breaks are trimmed from both ends.
SimpleFinHealth simplefin_health(Db& db) {
    // The query compares timestamps as text, so `last_sync_at` must use the format of
    // sql_timestamp. A sync exactly 24 hours old is already overdue.
    const std::string overdue_before = clock::sql_timestamp(clock::now() - std::chrono::hours(24));
    // An aggregate without GROUP BY returns one row even for an empty table, which makes the
    // dereference valid; COALESCE turns its NULL sums into 0. Errors and overdue exclude each
    // other.
    const Row row = *db.query_one(R"sql(
        WITH c AS (
            SELECT id, status, last_sync_at,
                   trim(last_error, char(9, 10, 11, 12, 13, 32)) <> '' AS has_error
            FROM simplefin_connections
        )
        SELECT COUNT(*) AS connections,
               COALESCE(MAX(NULLIF(last_sync_at, '')), '') AS latest_sync_at,
               COALESCE(SUM(status <> 'active' OR has_error), 0) AS errors,
               COALESCE(SUM(status = 'active' AND NOT has_error
                   AND (last_sync_at IS NULL OR last_sync_at = ''
                        OR last_sync_at <= :overdue_before)
                   AND EXISTS (
                       SELECT 1 FROM simplefin_accounts AS a
                       WHERE a.connection_id = c.id AND a.status = 'open'
                         AND a.ledger_account_id IS NOT NULL)), 0) AS overdue
        FROM c)sql",
                                  {{":overdue_before", overdue_before}});
    SimpleFinHealth health;
    health.connections = row.integer("connections");
    health.latest_sync_at = row["latest_sync_at"].as_text();
    health.connection_errors = row.integer("errors");
    health.overdue = row.integer("overdue");
    health.account_errors = db.scalar(R"sql(
        SELECT COUNT(*) FROM simplefin_accounts
        WHERE ledger_account_id IS NOT NULL
          AND trim(last_error, char(9, 10, 11, 12, 13, 32)) <> '')sql")
                                .as_int();
    return health;
}

}  // namespace quorvanta::bank
