/*
 * Works out how each SimpleFIN account stands and adds the results up for the page.
 * simplefin_page_view loads the accounts first, gives each an effective status, groups them by
 * connection and then tallies every connection from its group. simplefin_source_counts answers the
 * smaller overview with counts made directly in SQL. Those queries state their own conditions, so
 * a change to effective_account_status does not reach them.
 */
#include "bank/pages/simplefin_overview.hpp"

#include <map>
#include <set>
#include <vector>

#include "core/row_json.hpp"
#include "core/text.hpp"

namespace quorvanta::bank {

namespace {

using nlohmann::json;

// Text made only of whitespace counts as no error, in line with the trim() in the SQL counts
// below.
bool blank(std::string_view text) { return text::trim(text).empty(); }

// Accounts in compare mode are included: they import nothing but are still in use, so they do not
// count as ignored.
bool counts_as_syncing(std::string_view status) {
    return status == "syncing" || status == "checking only";
}

// The statuses in neither group, "not syncing" and "closed", are tallied as ignored by
// simplefin_page_view.
bool counts_as_unavailable(std::string_view status) {
    return status == "unavailable" || status == "disconnected";
}

std::vector<Row> connection_rows(Db& db) {
    return db.query(R"sql(
        SELECT id, institution_names, status, last_attempt_at, last_sync_at, last_error,
               created_at, updated_at
        FROM simplefin_connections
        ORDER BY institution_names COLLATE NOCASE, id)sql");
}

// The inner join needs a connection for each account, while the left join keeps accounts without a
// ledger account and gives them a null ledger name. Both tables have a status column, so the
// connection's one is renamed.
std::vector<Row> account_rows(Db& db) {
    return db.query(R"sql(
        SELECT a.id, a.connection_id, a.institution_name, a.account_name, a.currency,
               a.account_type, a.status, a.ledger_account_id, a.sync_mode,
               a.last_transaction_date, a.last_covered_date, a.last_sync_at, a.last_error,
               a.last_comparison_count, a.last_comparison_match_count,
               a.last_comparison_missing_count,
               c.status AS connection_status, l.name AS ledger_account_name
        FROM simplefin_accounts a
        JOIN simplefin_connections c ON c.id = a.connection_id
        LEFT JOIN accounts l ON l.id = a.ledger_account_id
        ORDER BY a.institution_name COLLATE NOCASE, a.account_name COLLATE NOCASE, a.id)sql");
}

// The left join keeps runs whose connection no longer exists, with null institution names. The
// word trigger is quoted because it is an SQL keyword. The highest ids come first.
json recent_runs(Db& db) {
    json runs = json::array();
    for (const Row& row : db.query(R"sql(
             SELECT r.id, r.connection_id, r."trigger", r.status, r.account_count,
                    r.imported_count, r.duplicate_count, r.matched_count, r.review_count,
                    r.comparison_count, r.comparison_match_count, r.comparison_missing_count,
                    r.message, r.last_error, r.started_at, r.finished_at,
                    c.institution_names
             FROM simplefin_sync_runs r
             LEFT JOIN simplefin_connections c ON c.id = r.connection_id
             ORDER BY r.id DESC
             LIMIT :limit)sql",
                                   {{":limit", RECENT_SIMPLEFIN_RUNS}})) {
        runs.push_back(row_json(row));
    }
    return runs;
}

std::int64_t count(Db& db, std::string_view sql) { return db.scalar(sql).as_int(); }

}  // namespace

// The order of the tests decides which reason is shown. A missing mapping outranks everything, and
// the connection outranks the account: a mapped, closed account on a disconnected connection is
// "disconnected", not "closed". An unknown connection status falls under "unavailable", while an
// account status other than "closed" does not stop the account from syncing.
std::string effective_account_status(bool mapped, std::string_view connection_status,
                                     std::string_view account_status, std::string_view sync_mode) {
    if (!mapped) return "not syncing";
    if (connection_status == "disconnected") return "disconnected";
    if (connection_status != "active") return "unavailable";
    if (account_status == "closed") return "closed";
    if (sync_mode == "compare") return "checking only";
    return "syncing";
}

json simplefin_page_view(Db& db) {
    json accounts = json::array();
    // Holds positions in accounts, not copies. They stay valid because accounts is only appended
    // to and is not moved away until the final return.
    std::map<std::int64_t, std::vector<std::size_t>> by_connection;
    for (const Row& row : account_rows(db)) {
        json account = row_json(row);
        account["effective_status"] = effective_account_status(
            !row["ledger_account_id"].is_null(), row.text("connection_status"), row.text("status"),
            row.text("sync_mode"));
        // The size before the append is the index the account is about to get: 0 for the first
        // one.
        by_connection[row.integer("connection_id")].push_back(accounts.size());
        accounts.push_back(std::move(account));
    }

    json connections = json::array();
    json summary = {{"syncing", 0}, {"ignored", 0}, {"unavailable", 0}, {"issues", 0}};
    for (const Row& row : connection_rows(db)) {
        json connection = row_json(row);
        const bool active = row.text("status") == "active";
        std::int64_t syncing = 0, unavailable = 0, ignored = 0;
        // A connection adds at most one issue of its own, even when it is both inactive and has an
        // error text.
        std::int64_t issues = (!active || !blank(row.text("last_error"))) ? 1 : 0;
        std::set<std::string> institutions;
        std::int64_t total = 0;
        // The lookup creates an empty list for a connection without accounts, so its counts are
        // all zero.
        for (const std::size_t index : by_connection[row.integer("id")]) {
            const json& account = accounts[index];
            const std::string status = account["effective_status"];
            if (counts_as_syncing(status)) {
                ++syncing;
                institutions.insert(account["institution_name"].get<std::string>());
                // Only syncing accounts add an issue here; an old error on an ignored or
                // unavailable account is not counted. The read expects text, since
                // get<std::string> throws on a JSON null.
                if (!blank(account["last_error"].get<std::string>())) ++issues;
            } else if (counts_as_unavailable(status)) {
                ++unavailable;
            } else {
                ++ignored;
            }
            ++total;
        }
        std::string names;
        // The set has removed duplicates and sorted the names: two syncing accounts at "B" and one
        // at "A" give "A · B".
        for (const auto& name : institutions) names += (names.empty() ? "" : " · ") + name;
        connection["account_count"] = total;
        connection["syncing_count"] = syncing;
        connection["unavailable_count"] = unavailable;
        connection["ignored_count"] = ignored;
        connection["issue_count"] = issues;
        // Disconnected is tested first because such a connection is also not active and would
        // otherwise show as "attention". An active connection with one failing syncing account has
        // one issue and so needs attention.
        connection["effective_status"] = row.text("status") == "disconnected" ? "disconnected"
                                         : (!active || issues > 0)            ? "attention"
                                                                              : "healthy";
        connection["syncing_institution_names"] = names;
        summary["syncing"] = summary["syncing"].get<std::int64_t>() + syncing;
        summary["ignored"] = summary["ignored"].get<std::int64_t>() + ignored;
        summary["unavailable"] = summary["unavailable"].get<std::int64_t>() + unavailable;
        summary["issues"] = summary["issues"].get<std::int64_t>() + issues;
        connections.push_back(std::move(connection));
    }
    return {{"simplefin_connections", std::move(connections)},
            {"simplefin_accounts", std::move(accounts)},
            {"simplefin_summary", std::move(summary)},
            {"simplefin_runs", recent_runs(db)}};
}

// The three account counts do not overlap: unmapped or non-open accounts are ignored, and the
// mapped open ones are split by whether their connection is active. Errors add connections and
// accounts together, so an active connection with an error text and one mapped account with its
// own error give 2.
json simplefin_source_counts(Db& db) {
    // MAX yields null when there are no connections or none has synchronised yet, and that becomes
    // a JSON null in last_sync.
    const Value last_sync = db.scalar("SELECT MAX(last_sync_at) FROM simplefin_connections");
    return {{"connections", count(db, "SELECT COUNT(*) FROM simplefin_connections")},
            {"syncing", count(db, R"sql(
            SELECT COUNT(*) FROM simplefin_accounts a
            JOIN simplefin_connections c ON c.id = a.connection_id
            WHERE a.ledger_account_id IS NOT NULL AND a.status = 'open'
              AND c.status = 'active')sql")},
            {"ignored", count(db, R"sql(
            SELECT COUNT(*) FROM simplefin_accounts
            WHERE ledger_account_id IS NULL OR status <> 'open')sql")},
            {"unavailable", count(db, R"sql(
            SELECT COUNT(*) FROM simplefin_accounts a
            JOIN simplefin_connections c ON c.id = a.connection_id
            WHERE a.ledger_account_id IS NOT NULL AND a.status = 'open'
              AND c.status <> 'active')sql")},
            {"errors", count(db, R"sql(
            SELECT (SELECT COUNT(*) FROM simplefin_connections
                    WHERE status <> 'active' OR trim(last_error) <> '')
                 + (SELECT COUNT(*) FROM simplefin_accounts a
                    JOIN simplefin_connections c ON c.id = a.connection_id
                    WHERE a.ledger_account_id IS NOT NULL AND c.status = 'active'
                      AND trim(a.last_error) <> ''))sql")},
            {"last_sync", last_sync.is_null() ? json(nullptr) : json(last_sync.as_text())}};
}

}  // namespace quorvanta::bank
