#pragma once
/// The queue of incoming rows that wait for the owner's decision (`reconciliation_queue`): how
/// the import run fills it, how decisions resolve it, and what the pages and the account clean-up
/// read of it. Nothing here commits.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/db.hpp"
#include "ledger/importers/importers.hpp"

namespace quorvanta::ledger {

/// What the import run queues beside the incoming row itself.
struct ReviewQueueEntry {
    std::string identity;                      ///< the identity the row waits under
    std::optional<std::string> category_name;  ///< as imported or as learned
    std::optional<std::int64_t> candidate_id;  ///< the existing row it may duplicate
    int score = 0;
    std::string reason;  ///< review reason; empty for an overlap with a provisional row
};

/// Queues the incoming row as pending under the entry's identity.
void queue_import_review(Db& db, const IncomingTransaction& row, const ReviewQueueEntry& entry);

/// Every queued identity with its status, in no particular order.
std::vector<std::pair<std::string, std::string>> queued_review_statuses(Db& db);

/*
** Removes the imported or merged decision held under the identity, so that the row can be
** imported again, and audits `reconciliation_queue` / `released_for_reimport` with the removed
** row and `details`. False when there is no such decision.
*/
bool release_resolved_review(Db& db, std::string_view identity, std::string_view details);

/// The queue row of that id (every column), or none.
std::optional<Row> import_review_row(Db& db, std::int64_t review_id);

/// Marks the queue row resolved with the status the decision gave it and the action taken.
void mark_import_review_resolved(Db& db, std::int64_t review_id, std::string_view status,
                                 std::string_view action);

/*
** The pending rows, newest first, each with its candidate's date, merchant, amount, source and
** account name as `candidate_*` columns (NULL without a candidate).
*/
std::vector<Row> pending_import_reviews(Db& db);

/// How many pending rows name the account (its name, without regard to ASCII case).
std::int64_t pending_reviews_naming_account(Db& db, std::string_view account_name);

/// Whether that queue row is pending and names the account of that id.
bool pending_review_names_account(Db& db, std::int64_t review_id, std::int64_t account_id);

/// Pending rows that name `from_name` (without regard to ASCII case) name `to_name` instead.
void rename_pending_review_account(Db& db, std::string_view from_name, std::string_view to_name);

/// Queue rows (of any status) whose category name is `from_name` (without regard to ASCII case)
/// take `to_name`.
void rename_review_category(Db& db, std::string_view from_name, std::string_view to_name);

/// Import decisions still waiting for the owner (queue rows with status "pending"). Only reads.
std::int64_t pending_import_review_count(Db& db);

}  // namespace quorvanta::ledger
