#pragma once
/*
** Deleting a receipt with its evidence: the stored file, the receipt row with its lines and
** drafts, its reconciliation log, capture rows, withdrawn sharing entries and every audit value
** that would still reveal it. The bank's transaction and the splits made from the receipt stay.
** Crash-safe with the start-up recovery of deletion tombstones: the file is renamed to a
** tombstone and the folder flushed before the rows go, and the tombstone is removed after the
** commit.
*/

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/db.hpp"
#include "core/errors.hpp"

namespace quorvanta::receipts {

/// A deletion refused because sharing entries of the receipt's lines are still live.
class ActiveContributions : public ValidationError {
public:
    ActiveContributions()
        : ValidationError(
              "Withdraw or discard this receipt's Cartwhistle observations before deleting its "
              "evidence.") {}
};

/// A new deletion tombstone name for a stored file: ".<stored>.delete-<16 hex digits>.tmp".
std::string deletion_tombstone_name(const std::string& stored_name);

/// What belongs to one receipt for its deletion, gathered before anything changes.
struct ReceiptDeletionPlan {
    std::int64_t receipt_id = 0;
    std::optional<Row> receipt;  ///< the receipt row
    std::optional<std::int64_t> linked_payment;
    std::vector<std::int64_t> line_ids;
    std::vector<std::int64_t> split_transaction_ids;
    std::vector<std::int64_t> receipt_owned_ids;
    std::vector<std::int64_t> obsolete_duplicate_ids;
    std::vector<std::int64_t> outbox_ids;
    bool deletes_pending_payment = false;
};

/*
** Gathers what the receipt's deletion removes. Throws HttpError 404 for an unknown receipt,
** ActiveContributions while a sharing entry of its lines is pending, sent or failed, and
** ValidationError "This file is also attached elsewhere. Unlink the other attachment before
** deleting it." Reads only.
*/
ReceiptDeletionPlan plan_receipt_deletion(Db& db, std::int64_t receipt_id);

/// How a finished deletion went.
struct ReceiptDeletionResult {
    enum class Payment { deleted, preserved, none };
    Payment payment = Payment::none;
    /// The obscured file could not be erased after the commit; the next start erases it.
    bool tombstone_left = false;
};

/*
** Deletes the planned receipt and commits: renames its file to a deletion tombstone and flushes
** the folder, removes and scrubs the rows, commits, then erases the tombstone. A failure before
** the commit rolls back, puts the file back under its stored name and rethrows (ValidationError
** with the owner's sentence for an unsafe stored name).
*/
ReceiptDeletionResult delete_planned_receipt(Db& db, const ReceiptDeletionPlan& plan,
                                             const std::filesystem::path& receipt_dir);

}  // namespace quorvanta::receipts
