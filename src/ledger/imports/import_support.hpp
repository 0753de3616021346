#pragma once
/// Pieces the import run and the review resolver share: dates as day numbers, the institution
/// key of a source, the rows they insert, their events, and the Venmo settlement pass.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/db.hpp"
#include "ledger/matching/matching.hpp"

namespace quorvanta::ledger::import_detail {

/// Days since 1970-01-01 of a "YYYY-MM-DD" date. Throws std::invalid_argument for anything else.
std::int64_t day_number(std::string_view date);
/// The "YYYY-MM-DD" date of a day number.
std::string date_of_day(std::int64_t day);

/// The institution key of a row: its `source` up to the first ":" (all of it without one).
std::string institution_key_of(std::string_view source);

/// The text statement identities are taken from: the raw description, else the merchant.
std::string_view description_text(std::string_view raw_description, std::string_view merchant);

/// The database's timestamp text for now (UTC), from the one clock.
std::string now_timestamp();

/// A ledger row as the engine and the resolver write it.
struct NewTransaction {
    std::string external_id;
    std::string posted_date;
    std::string merchant;
    std::string raw_description;
    std::int64_t amount_cents = 0;
    std::optional<std::int64_t> category_id;
    std::optional<std::int64_t> account_id;
    std::string notes;
    std::string source;
    std::string status = "cleared";
    bool excluded_from_reports = false;
    std::string reporting_kind = "auto";
    std::optional<std::int64_t> duplicate_of_id;
};

/// Inserts the row (workbook sources keep their legacy provenance) and returns its id.
std::int64_t insert_transaction(Db& db, const NewTransaction& row);

/*
** Writes new ledger rows a few dozen to a statement, which costs far less than a statement per
** row. Each row gets its id when it is added: one more than the highest id in the table, the id
** the table itself would give it. Events about pending rows wait until their rows are written.
** The caller flushes before anything that reads `transactions` or refers to a pending row; the
** destructor discards whatever was not flushed.
*/
class TransactionBatch {
public:
    explicit TransactionBatch(Db& db);

    /// Queues the row (workbook sources keep their legacy provenance) and returns its id.
    std::int64_t add(NewTransaction row);
    /// Queues one `reconciliation_events` row, written after the queued rows.
    void add_event(std::int64_t transaction_id, std::string action, std::optional<int> score,
                   std::string details);
    /// Writes everything queued.
    void flush();

private:
    struct Event {
        std::int64_t transaction_id;
        std::string action;
        std::optional<int> score;
        std::string details;
    };
    void write_rows(std::size_t first, std::size_t count);

    Db& db_;
    std::int64_t next_id_;
    const std::string one_row_sql_;
    const std::string many_rows_sql_;
    std::vector<NewTransaction> rows_;
    std::vector<Event> events_;
};

/// Appends one `reconciliation_events` row.
void add_event(Db& db, std::optional<std::int64_t> transaction_id, std::string_view action,
               std::optional<int> score, std::string_view details,
               std::optional<std::int64_t> receipt_id = std::nullopt);

/// True when the transaction carries an event with that action.
bool has_event(Db& db, std::int64_t transaction_id, std::string_view action);

/// Days either way that a hand-made or receipt-made row may lie from the bank's copy.
inline constexpr int PROVISIONAL_WINDOW_DAYS = 7;

/*
** Re-marks bank-side Venmo settlements that a native Venmo statement row explains as excluded
** transfers, each with one `venmo_settlement_excluded` event. Writes `transactions`,
** `categories` (get-or-create "Transfers") and `reconciliation_events`; never commits.
*/
void reconcile_venmo_settlements(Db& db);

}  // namespace quorvanta::ledger::import_detail
