/*
 * Stores, reads and deletes supervised browser connections and decides which of them can run
 * unattended. Rows pass through connection_of into BrowserConnection values, which the
 * routine-path and recalibration rules then judge together with the institution table.
 * create_connection commits its own insert, while the preference change and the deletion leave the
 * commit to the caller. Deletion works in two steps: delete_connection returns the file paths, and
 * remove_downloaded_files takes them once the commit has succeeded.
 */
#include "bank/browser/browser_connections.hpp"

#include <iostream>
#include <set>

#include "bank/browser/browser_banks.hpp"
#include "bank/browser/browser_runs.hpp"
#include "bank/browser/download_paths.hpp"
#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/text.hpp"
#include "shell/audit.hpp"

namespace quorvanta::bank {

namespace {

constexpr const char* DELETED_DETAILS =
    "Removed the browser-assisted connection and its run history; previously imported ledger "
    "transactions were preserved.";

BrowserConnection connection_of(const Row& row) {
    BrowserConnection c;
    c.id = row.integer("id");
    c.institution = row.text("institution");
    c.account_label = row.text("account_label");
    c.start_url = row.text("start_url");
    c.macro_json = row.text("macro_json");
    c.auto_import = row.integer("auto_import") != 0;
    c.schedule_cadence = row.text("schedule_cadence");
    c.schedule_weekday = row.integer("schedule_weekday");
    c.schedule_monthday = row.integer("schedule_monthday");
    c.schedule_time = row.text("schedule_time");
    c.last_scheduled_at = row["last_scheduled_at"].opt_text();
    c.status = row.text("status");
    c.last_sync_at = row["last_sync_at"].opt_text();
    c.last_error = row.text("last_error");
    c.created_at = row.text("created_at");
    c.updated_at = row.text("updated_at");
    // Only the query of list_connections selects the newest-run columns. A row from
    // find_connection lacks them, so both fields stay empty there.
    if (row.has("latest_run_id")) {
        c.latest_run_id = row["latest_run_id"].opt_int();
        c.latest_run_status = row["latest_run_status"].opt_text();
    }
    return c;
}

}  // namespace

// The newest run's id and status are left out because they are not columns of the connection.
// Automatic import is written as 1 or 0, as the table holds it, and an absent time becomes JSON
// null.
nlohmann::json connection_json(const BrowserConnection& c) {
    return {{"id", c.id},
            {"institution", c.institution},
            {"account_label", c.account_label},
            {"start_url", c.start_url},
            {"macro_json", c.macro_json},
            {"auto_import", c.auto_import ? 1 : 0},
            {"schedule_cadence", c.schedule_cadence},
            {"schedule_weekday", c.schedule_weekday},
            {"schedule_monthday", c.schedule_monthday},
            {"schedule_time", c.schedule_time},
            {"last_scheduled_at",
             c.last_scheduled_at ? nlohmann::json(*c.last_scheduled_at) : nlohmann::json()},
            {"status", c.status},
            {"last_sync_at", c.last_sync_at ? nlohmann::json(*c.last_sync_at) : nlohmann::json()},
            {"last_error", c.last_error},
            {"created_at", c.created_at},
            {"updated_at", c.updated_at}};
}

std::int64_t create_connection(Db& db, std::string_view institution, std::string_view account_label,
                               bool auto_import) {
    const BrowserBank& bank = institution_config(institution);
    // Collapsing comes before both checks, so a label of nothing but spaces is refused as empty
    // and surplus spaces do not count towards the limit.
    const std::string label = text::collapse_whitespace(account_label);
    if (label.empty()) throw ValidationError("Give this connection a Quorvanta account name.");
    if (text::length(label) > MAX_ACCOUNT_LABEL_LENGTH) {
        throw ValidationError("Account name must be 120 characters or fewer.");
    }
    const std::string now = clock::sql_timestamp(clock::now());
    // Columns not named here, such as the status and the schedule, take the defaults of the table.
    db.execute(R"sql(
        INSERT INTO bank_sync_connections (institution, account_label, auto_import, created_at,
                                           updated_at)
        VALUES (:institution, :label, :auto_import, :now, :now))sql",
               {{":institution", bank.key},
                {":label", label},
                {":auto_import", auto_import && !bank.uses_native_browser},
                {":now", now}});
    // The id has to be read before another insert on the same database handle replaces it.
    const std::int64_t id = db.last_insert_rowid();
    db.commit();
    return id;
}

std::optional<BrowserConnection> find_connection(Db& db, std::int64_t connection_id) {
    const auto row = db.query_one("SELECT * FROM bank_sync_connections WHERE id = :id",
                                  {{":id", connection_id}});
    if (!row) return std::nullopt;
    return connection_of(*row);
}

// Both subqueries use the same filter and order, so the id and the status come from the same run.
// A connection without runs yields NULL for both and still appears in the list.
std::vector<BrowserConnection> list_connections(Db& db) {
    std::vector<BrowserConnection> out;
    for (const Row& row : db.query(R"sql(
            SELECT c.*,
                   (SELECT r.id FROM bank_sync_runs r WHERE r.connection_id = c.id
                    ORDER BY r.id DESC LIMIT 1) AS latest_run_id,
                   (SELECT r.status FROM bank_sync_runs r WHERE r.connection_id = c.id
                    ORDER BY r.id DESC LIMIT 1) AS latest_run_status
            FROM bank_sync_connections c
            ORDER BY c.institution, c.account_label COLLATE NOCASE, c.id)sql")) {
        out.push_back(connection_of(row));
    }
    return out;
}

bool connection_has_routine_path(const BrowserConnection& connection) {
    const BrowserBank* bank = find_institution(connection.institution);
    if (bank == nullptr) return false;
    // A guided institution with no recorded actions therefore has no routine path until its first
    // import sets last_sync_at.
    const bool guided_and_imported = !bank->guided_strategy.empty() && connection.last_sync_at;
    if (bank->uses_native_browser) return guided_and_imported;
    // This test precedes the final one, so an outdated saved path blocks unattended runs even when
    // an earlier import succeeded.
    if (macro_requires_recalibration(connection.macro_json)) return false;
    return !decode_macro(connection.macro_json).empty() || guided_and_imported;
}

bool connection_needs_recalibration(const BrowserConnection& connection) {
    const BrowserBank* bank = find_institution(connection.institution);
    return bank != nullptr && !bank->uses_native_browser &&
           macro_requires_recalibration(connection.macro_json);
}

bool set_connection_auto_import(Db& db, std::int64_t connection_id, bool enabled) {
    db.execute(R"sql(
        UPDATE bank_sync_connections SET auto_import = :enabled, updated_at = :now
        WHERE id = :id)sql",
               {{":enabled", enabled},
                {":now", clock::sql_timestamp(clock::now())},
                {":id", connection_id}});
    // The count covers rows matched by the id, so setting the value a connection already has still
    // returns true.
    return db.changes() > 0;
}

BrowserConnectionCounts browser_connection_counts(Db& db) {
    BrowserConnectionCounts counts;
    // Columns are read by position: 0 is the cadence, 1 automatic import, 2 the last error. A row
    // with "weekly", 1 and an empty error adds to total and ready; one with "off", 1 and "timeout"
    // adds to total and errors.
    db.for_each_view("SELECT schedule_cadence, auto_import, last_error FROM bank_sync_connections",
                     {}, [&](const RowView& row) {
                         ++counts.total;
                         if (row.text(0) != "off" && row.integer(1) != 0) ++counts.ready;
                         if (!text::trim(row.text(2)).empty()) ++counts.errors;
                     });
    return counts;
}

// The order matters: the active-run check comes before any change, the download paths are read
// while the run rows are still there, and the audit entry is written before the row goes. Entry
// and deletion belong to one transaction, so the caller's commit or rollback covers both.
std::optional<DeletedConnection> delete_connection(Db& db, std::int64_t connection_id,
                                                   const std::filesystem::path& download_root) {
    std::optional<BrowserConnection> connection = find_connection(db, connection_id);
    if (!connection) return std::nullopt;
    if (connection_has_active_run(db, connection_id)) {
        throw ValidationError(
            "Cancel the active supervised browser before removing this connection.");
    }
    DeletedConnection deleted{*connection, {}};
    std::set<std::filesystem::path> seen;
    for (const Row& row : db.query(R"sql(
            SELECT downloaded_path FROM bank_sync_runs
            WHERE connection_id = :id AND downloaded_path IS NOT NULL ORDER BY id)sql",
                                   {{":id", connection_id}})) {
        try {
            const auto path = safe_download_path(row["downloaded_path"].opt_text(), download_root);
            // The set compares resolved paths, so a file named by two runs is listed once; the
            // vector keeps the order of the runs. A file that is already gone also fails the check
            // and is skipped.
            if (seen.insert(path).second) deleted.files.push_back(path);
        } catch (const ValidationError&) {
            // A path that fails the check is never removed: it may not be ours.
        }
    }
    record_audit(db, "bank_sync_connection", connection_id, "deleted", connection_json(*connection),
                 std::nullopt, DELETED_DETAILS);
    db.execute("DELETE FROM bank_sync_connections WHERE id = :id", {{":id", connection_id}});
    return deleted;
}

std::size_t remove_downloaded_files(const std::vector<std::filesystem::path>& files) {
    std::size_t removed = 0;
    for (const auto& file : files) {
        std::error_code ec;
        // remove() returns false without an error when the file does not exist, so such a file is
        // neither counted nor reported. The error-code form keeps one failure from ending the
        // loop.
        if (std::filesystem::remove(file, ec)) {
            ++removed;
        } else if (ec) {
            std::cerr << "warning: could not remove the downloaded file " << file.string() << ": "
                      << ec.message() << '\n';
        }
    }
    return removed;
}

}  // namespace quorvanta::bank
