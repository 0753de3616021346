/*
 * Keeps the sharing settings in `app_settings` and carries out one sharing run over the outbox. A
 * run reads the status first and then takes one of three paths: with the switch off it discards
 * and withdraws, with the switch on but the setup incomplete it returns untouched, and when active
 * it queues candidates and then sends waiting rows. Progress lives in the outbox rows' status, so
 * a later run continues where an earlier one stopped. The run commits step by step, while saving
 * the preference leaves the commit to its caller.
 */
#include "receipts/sharing/cartwhistle_sync.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/clock.hpp"
#include "core/text.hpp"
#include "receipts/sharing/cartwhistle_connector.hpp"
#include "receipts/sharing/contribution_queue.hpp"

namespace quorvanta::receipts {

namespace {

constexpr std::int64_t BATCH_SIZE = 50;
constexpr std::size_t MAX_RUN_ERROR_LENGTH = 300;

void check_key(std::string_view key) {
    if (std::find(SHARING_KEYS.begin(), SHARING_KEYS.end(), key) == SHARING_KEYS.end()) {
        throw CartwhistleConnectorError("Unknown Cartwhistle sharing setting.");
    }
}

std::string read_setting(Db& db, std::string_view key) {
    check_key(key);
    return db.scalar("SELECT value_text FROM app_settings WHERE key = :key", {{":key", key}})
        .as_text();
}

// Inserts the row on first use and overwrites it afterwards, so the keys need no setup. It does
// not commit, which lets several settings be saved together.
void write_setting(Db& db, std::string_view key, std::string_view value) {
    check_key(key);
    db.execute(R"sql(
        INSERT INTO app_settings (key, value_text, updated_at)
        VALUES (:key, :value, CURRENT_TIMESTAMP)
        ON CONFLICT(key) DO UPDATE SET value_text = excluded.value_text,
                                       updated_at = excluded.updated_at)sql",
               {{":key", key}, {":value", value}});
}

// An empty `failure` overwrites the previous error, so the stored sentence describes the latest
// recorded run only. Whitespace is collapsed before the cut, so the 300 limit applies to the
// cleaned text.
void record_run(Db& db, std::string_view failure) {
    write_setting(db, SHARING_LAST_RUN_KEY, clock::iso_utc(clock::now()));
    write_setting(db, SHARING_LAST_ERROR_KEY,
                  text::cut(text::collapse_whitespace(failure), MAX_RUN_ERROR_LENGTH));
    db.commit();
}

// Collects the ids up front, so a caller can change the very status the query filters on, and
// commit, while it walks the list. The SQL must return a column named `id` and use `:limit`.
std::vector<std::int64_t> ids_of(Db& db, std::string_view sql, std::int64_t limit) {
    std::vector<std::int64_t> ids;
    for (const Row& row : db.query(sql, {{":limit", limit}})) ids.push_back(row.integer("id"));
    return ids;
}

struct StopResult {
    std::int64_t discarded = 0;
    std::int64_t withdrawn = 0;
    std::string failure{};
};

/*
** Discards every unsent row, then withdraws up to `maximum` sent observations, committing after
** each. A row the service refuses keeps its sentence and stays `sent`, and the next rows are
** still tried; rows that failed before come after the others, so they never hold the rest back.
** The run stops only when the service cannot be used at all.
*/
StopResult stop_and_withdraw(Db& db, const Config& config, std::int64_t maximum) {
    StopResult result;
    db.execute(R"sql(
        UPDATE plovek_contribution_outbox
        SET status = 'withdrawn', last_error = '', withdrawn_at = :now,
            updated_at = CURRENT_TIMESTAMP
        WHERE status IN ('pending', 'failed'))sql",
               {{":now", clock::iso_utc(clock::now())}});
    // Read before any other write, because the count belongs to the latest statement.
    result.discarded = db.changes();
    db.commit();
    // The comparison sorts as 0 for rows without an error and 1 for the others. With row 4 refused
    // earlier, rows 7 and 9 clean and a limit of 2, this run takes 7 and 9. A `maximum` of 0 is
    // raised to 1, and 100 is lowered to 25.
    const auto sent = ids_of(db, R"sql(
        SELECT id FROM plovek_contribution_outbox WHERE status = 'sent'
        ORDER BY last_error <> '', id LIMIT :limit)sql",
                             std::clamp<std::int64_t>(maximum, 1, MAX_WITHDRAW_PER_RUN));
    for (const auto id : sent) {
        try {
            withdraw_contribution(db, id, config);
            db.commit();
            ++result.withdrawn;
        } catch (const CartwhistleConnectorError& error) {
            // Drops whatever the failed withdrawal wrote for this row; earlier rows are already
            // committed and stay. The error is then committed on its own, so the rollback for a
            // later row cannot erase it.
            db.rollback();
            record_contribution_error(db, id, error.what());
            db.commit();
            // Only the first failure is reported for the run; each refused row still keeps its own
            // sentence.
            if (result.failure.empty()) result.failure = error.what();
            if (dynamic_cast<const CartwhistleUnavailable*>(&error)) break;
        }
    }
    return result;
}

}  // namespace

nlohmann::json SharingStatus::to_json() const {
    return {{"enabled", enabled},
            {"postal_code", postal_code},
            {"connector_configured", connector_configured},
            {"active", active},
            {"last_run", last_run},
            {"last_error", last_error},
            {"pending_count", pending_count},
            {"sent_count", sent_count},
            {"withdrawn_count", withdrawn_count}};
}

// Puts the status and the run's counts in one flat object: `sent` is this run's number,
// `sent_count` the outbox total. `skipped` is left out when it has no value, as after a run with
// sharing off.
nlohmann::json SharingRunReport::to_json() const {
    nlohmann::json out = status.to_json();
    out["queued"] = queued;
    out["sent"] = sent;
    out["discarded"] = discarded;
    out["withdrawn"] = withdrawn;
    if (skipped) out["skipped"] = *skipped;
    return out;
}

SharingStatus sharing_status(Db& db, const Config& config) {
    SharingStatus status;
    status.enabled = text::is_truthy(read_setting(db, SHARING_ENABLED_KEY));
    const std::string zip = text::trim(read_setting(db, SHARING_POSTAL_KEY));
    // A stored value that is not five digits is reported as empty, which also makes `active` false
    // below.
    status.postal_code = is_postal_code(zip) ? zip : "";
    status.connector_configured = connector_status(config).configured;
    status.active = status.enabled && !status.postal_code.empty() && status.connector_configured;
    status.last_run = read_setting(db, SHARING_LAST_RUN_KEY);
    status.last_error = read_setting(db, SHARING_LAST_ERROR_KEY);
    for (const Row& row : db.query(R"sql(
            SELECT status, count(*) AS n FROM plovek_contribution_outbox GROUP BY status)sql")) {
        const std::string state = row.text("status");
        const std::int64_t n = row.integer("n");
        // Two states feed this count, so it adds up: 3 pending and 2 failed rows give 5. The other
        // two counts come from one group each and are simply assigned.
        if (state == "pending" || state == "failed") status.pending_count += n;
        if (state == "sent") status.sent_count = n;
        if (state == "withdrawn") status.withdrawn_count = n;
    }
    return status;
}

void save_sharing_preference(Db& db, bool enabled, std::string_view postal_code) {
    const std::string zip = text::trim(postal_code);
    // Both checks come before the first write, so a refused input leaves the saved settings as
    // they were. With sharing off an empty ZIP passes, but "1234" is still refused.
    if (enabled && !is_postal_code(zip)) {
        throw CartwhistleConnectorError(
            "Enter the five-digit ZIP used for automatically shared store prices.");
    }
    if (!zip.empty() && !is_postal_code(zip)) {
        throw CartwhistleConnectorError("Store ZIP must contain five digits.");
    }
    write_setting(db, SHARING_ENABLED_KEY, enabled ? "true" : "false");
    write_setting(db, SHARING_POSTAL_KEY, zip);
}

SharingRunReport sync_automatic_sharing(Db& db, const Config& config, std::int64_t max_queue,
                                        std::int64_t max_send, std::int64_t max_withdraw) {
    SharingRunReport report;
    const SharingStatus before = sharing_status(db, config);
    if (!before.enabled) {
        const StopResult stop = stop_and_withdraw(db, config, max_withdraw);
        record_run(db, stop.failure);
        report.discarded = stop.discarded;
        report.withdrawn = stop.withdrawn;
        report.status = sharing_status(db, config);
        return report;
    }
    // Switched on without a usable ZIP or connector: nothing is queued, sent or recorded, so the
    // last run's time and error stay as they are.
    if (!before.active) {
        report.status = before;
        report.skipped = 0;
        return report;
    }

    std::int64_t skipped = 0;
    const nlohmann::json candidates = contribution_candidates(db);
    // The lower bound of 1 is applied before the cast, since a negative number would become a huge
    // unsigned one. With 80 candidates, a `max_queue` of 150 takes 80 and 0 takes 1.
    const auto take = std::min<std::size_t>(
        candidates.size(), static_cast<std::size_t>(std::max<std::int64_t>(1, max_queue)));
    for (std::size_t i = 0; i < take; ++i) {
        // A refusal is raised before the row is inserted, so it leaves nothing behind and the loop
        // can go on to the next line.
        try {
            queue_contribution(db, candidates[i]["receipt_item_id"].get<std::int64_t>(),
                               before.postal_code);
            ++report.queued;
        } catch (const CartwhistleConnectorError&) {
            ++skipped;
        }
    }
    db.commit();
    report.skipped = skipped;

    std::string failure;
    // Picks up the rows queued just now and also failed ones from earlier runs, which are retried
    // this way, lowest id first.
    const auto waiting = ids_of(db, R"sql(
        SELECT id FROM plovek_contribution_outbox WHERE status IN ('pending', 'failed')
        ORDER BY id LIMIT :limit)sql",
                                std::clamp<std::int64_t>(max_send, 1, MAX_SEND_PER_RUN));
    // With 120 rows waiting, the batches cover positions 0 to 49, 50 to 99 and 100 to 119.
    for (std::size_t start = 0; start < waiting.size(); start += BATCH_SIZE) {
        const auto end = std::min(waiting.size(), start + static_cast<std::size_t>(BATCH_SIZE));
        const std::vector<std::int64_t> batch(waiting.begin() + static_cast<std::ptrdiff_t>(start),
                                              waiting.begin() + static_cast<std::ptrdiff_t>(end));
        try {
            report.sent +=
                static_cast<std::int64_t>(send_contribution_batch(db, batch, config).size());
            db.commit();
        } catch (const CartwhistleConnectorError& error) {
            // The batch's rows are `failed` with the sentence now; that stays.
            db.commit();
            failure = error.what();
            break;
        }
    }
    record_run(db, failure);
    // Read after `record_run`, so the report carries this run's own time and error.
    report.status = sharing_status(db, config);
    return report;
}

}  // namespace quorvanta::receipts
