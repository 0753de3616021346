#pragma once
/// New ledger rows written by the import run and the review resolver: one at a time, or many to a
/// statement with the ids known before they are written.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/db.hpp"

namespace quorvanta::ledger {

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
    /// Queues one decision (`reconciliation_events` row), written after the queued rows.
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

}  // namespace quorvanta::ledger
