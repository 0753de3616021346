/*
 * Deletes a receipt in two steps that share a ReceiptDeletionPlan. plan_receipt_deletion collects
 * the ids involved and refuses while the file or a sharing entry is still in use;
 * delete_planned_receipt then moves the file aside, lets delete_rows change the database and
 * commits. The commit is the turning point: a failure before it undoes both the rows and the
 * rename, while a failure to erase the renamed file afterwards is only logged and reported. The
 * plan is not checked again, so it should be carried out before the data it describes can change.
 */
#include "receipts/deletion/receipt_deletion.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <system_error>

#include "core/crypto.hpp"
#include "ledger/transactions/receipt_evidence_links.hpp"
#include "ledger/transactions/transactions.hpp"
#include "receipts/capture/web_receipts.hpp"
#include "receipts/deletion/receipt_audit_scrub.hpp"
#include "receipts/sharing/contribution_outbox.hpp"
#include "receipts/store/receipt_store.hpp"
#include "shell/audit.hpp"
#include "shell/audit_history.hpp"

namespace quorvanta::receipts {

namespace fs = std::filesystem;

namespace {

constexpr const char* ATTACHED_ELSEWHERE =
    "This file is also attached elsewhere. Unlink the other attachment before deleting it.";
constexpr const char* DETACHED_SPLIT_NOTES = "Receipt-derived allocation (receipt deleted)";

bool contains(const std::vector<std::int64_t>& ids, std::int64_t id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

bool bare_name(const std::string& name) {
    // The explicit length 3 keeps the NUL in the searched set, since a plain C string would end
    // before it. A name with an embedded NUL would be cut short when passed on through c_str().
    // "a.jpg" passes; "x/a.jpg" and ".." do not.
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos;
}

void rename_or_throw(const fs::path& from, const fs::path& to) {
    if (std::rename(from.c_str(), to.c_str()) != 0) {
        throw std::system_error(errno, std::generic_category(), "rename " + from.string());
    }
}

/// The stored file's path after the checks that keep a deletion inside receipt storage.
fs::path checked_stored_path(const std::string& name, const fs::path& folder) {
    if (!bare_name(name)) {
        throw ValidationError("The stored receipt path is unsafe; no data was deleted.");
    }
    const fs::path stored = folder / name;
    struct stat st {};
    // lstat looks at the entry itself, so a link is noticed instead of its target. A missing file
    // passes this check and the next one, which lets a receipt whose file is already gone still be
    // deleted.
    if (::lstat(stored.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        throw ValidationError("The stored receipt is a symbolic link; no data was deleted.");
    }
    // `folder` must already be canonical, as the caller makes it; otherwise this comparison could
    // refuse a file that does lie in the folder.
    if (fs::weakly_canonical(stored).parent_path() != folder) {
        throw ValidationError(
            "The stored receipt path is outside receipt storage; no data was deleted.");
    }
    return stored;
}

bool exists_unfollowed(const fs::path& path) {
    struct stat st {};
    // A symbolic link counts as existing even when its target is missing.
    return ::lstat(path.c_str(), &st) == 0;
}

/// Rows and audit entries, in the order that leaves no link to what is already gone.
void delete_rows(Db& db, const ReceiptDeletionPlan& plan) {
    const Row& receipt = *plan.receipt;
    const std::string file = receipt.text("file_path");
    const auto& linked = plan.linked_payment;
    // A surviving payment only loses the file name. A pending one is erased as a whole further
    // down, after the receipt row that points to it.
    if (linked && !plan.deletes_pending_payment) ledger::clear_receipt_file(db, *linked, file);
    for (const auto id : plan.obsolete_duplicate_ids)
        ledger::erase_receipt_made_transaction(db, id);
    for (const auto id : plan.receipt_owned_ids) {
        // Skips the duplicates just erased and the linked payment, which is handled separately.
        if (contains(plan.obsolete_duplicate_ids, id) || (linked && id == *linked)) continue;
        ledger::clear_receipt_file(db, id, file);
    }
    ledger::detach_receipt_item_splits(db, plan.line_ids, DETACHED_SPLIT_NOTES);
    ledger::delete_receipt_reconciliation_events(db, plan.receipt_id);
    delete_receipt_captures(db, plan.receipt_id);

    for (const auto id : plan.outbox_ids) {
        delete_audit_entries(db, "plovek_contribution", std::to_string(id));
    }
    delete_contribution_entries(db, plan.outbox_ids);
    for (const auto id : plan.line_ids) {
        delete_audit_entries(db, "price_observation", std::to_string(id));
    }
    // The receipt's earlier history goes here, before the closing "deleted" entry is recorded, so
    // that entry survives.
    delete_audit_entries(db, "receipt", std::to_string(plan.receipt_id));
    // For a payment that is being deleted no action is named; for a preserved one only its receipt
    // category updates are removed, and its other entries are left for the scrub below.
    if (linked) {
        delete_audit_entries(db, "transaction", std::to_string(*linked),
                             plan.deletes_pending_payment
                                 ? std::nullopt
                                 : std::optional<std::string_view>("receipt_category_updated"));
    }
    for (const auto id : plan.obsolete_duplicate_ids) {
        delete_audit_entries(db, "transaction", std::to_string(id));
    }

    // A transaction can be in more than one of these groups, so the combined list may hold the
    // same id twice.
    std::vector<std::int64_t> linked_ids = plan.split_transaction_ids;
    linked_ids.insert(linked_ids.end(), plan.receipt_owned_ids.begin(),
                      plan.receipt_owned_ids.end());
    if (linked) linked_ids.push_back(*linked);
    // Runs after the audit deletions so that only entries meant to stay are rewritten. The
    // metadata comes from the row held in the plan.
    _scrub_deleted_receipt_audits(db, receipt_metadata(receipt), plan.line_ids,
                                  plan.split_transaction_ids, linked_ids);

    db.execute("DELETE FROM receipts WHERE id = :id", {{":id", plan.receipt_id}});
    // The receipt row names this payment in `transaction_id`, so the payment can go only after
    // that row.
    if (plan.deletes_pending_payment) ledger::erase_receipt_made_transaction(db, *linked);
    record_audit(db, "receipt", plan.receipt_id, "deleted", std::nullopt, std::nullopt,
                 plan.deletes_pending_payment
                     ? "Receipt evidence and its pending provisional payment were deleted."
                 : linked ? "Receipt evidence was deleted; its linked ledger transaction was "
                            "preserved."
                          : "Unlinked receipt evidence was deleted.");
}

}  // namespace

std::string deletion_tombstone_name(const std::string& stored_name) {
    // The random part is new on each call, so renaming does not overwrite a tombstone left by an
    // earlier attempt with the same stored name.
    return "." + stored_name + ".delete-" + crypto::random_hex(8) + ".tmp";
}

ReceiptDeletionPlan plan_receipt_deletion(Db& db, std::int64_t receipt_id) {
    ReceiptDeletionPlan plan;
    plan.receipt_id = receipt_id;
    plan.receipt = db.query_one("SELECT * FROM receipts WHERE id = :id", {{":id", receipt_id}});
    if (!plan.receipt) throw HttpError(404);
    const std::string file = plan.receipt->text("file_path");
    // For receipt 7 this is "receipt:7", the mark by which transactions made from the receipt are
    // found and recognised below.
    const std::string identity = "receipt:" + std::to_string(receipt_id);
    plan.linked_payment = (*plan.receipt)["transaction_id"].opt_int();
    std::optional<Row> payment;
    if (plan.linked_payment) payment = ledger::transaction_row(db, *plan.linked_payment);

    for (const Row& line :
         db.query("SELECT id FROM receipt_items WHERE receipt_id = :id ORDER BY id",
                  {{":id", receipt_id}})) {
        plan.line_ids.push_back(line.integer("id"));
    }
    plan.split_transaction_ids = ledger::split_transactions_for_items(db, plan.line_ids);
    for (const Row& owned : ledger::transactions_with_receipt_identity(db, identity)) {
        const std::int64_t id = owned.integer("id");
        plan.receipt_owned_ids.push_back(id);
        // Provisional payments that a manual link folded into the bank's transaction.
        const auto duplicate_of = owned["duplicate_of_id"].opt_int();
        // With linked payment 40, an owned transaction 55 marked as a duplicate of 40 is obsolete,
        // while one marked as a duplicate of 41 is merely owned. Without a linked payment, any
        // owned duplicate is obsolete. The linked payment itself is never put in this list.
        if (duplicate_of && (!plan.linked_payment || *duplicate_of == *plan.linked_payment) &&
            !(plan.linked_payment && id == *plan.linked_payment)) {
            plan.obsolete_duplicate_ids.push_back(id);
        }
    }
    for (const auto& entry : contribution_entries_for_items(db, plan.line_ids)) {
        // Throwing halfway is harmless because so far only the local plan has been filled. A
        // finished plan therefore lists no active sharing entries.
        if (contribution_state_is_active(entry.status)) throw ActiveContributions();
        plan.outbox_ids.push_back(entry.id);
    }
    // All three conditions must hold. A bank payment, a payment no longer pending, or one made
    // from another receipt, such as "receipt:8" while deleting 7, is preserved.
    plan.deletes_pending_payment = payment && payment->text("source") == "receipt" &&
                                   payment->text("status") == "pending" &&
                                   payment->text("external_id") == identity;

    const bool other_receipt = !db.scalar(R"sql(
        SELECT id FROM receipts WHERE file_path = :path AND id <> :id LIMIT 1)sql",
                                          {{":path", file}, {":id", receipt_id}})
                                    .is_null();
    if (other_receipt) throw ValidationError(ATTACHED_ELSEWHERE);
    for (const Row& holder : ledger::transactions_naming_receipt_file(db, file)) {
        const std::int64_t id = holder.integer("id");
        // The linked and owned transactions may name the file, because delete_rows clears the name
        // from them or erases them. Any other holder would be left pointing to a file that is
        // gone.
        if (plan.linked_payment && id == *plan.linked_payment) continue;
        if (contains(plan.receipt_owned_ids, id)) continue;
        throw ValidationError(ATTACHED_ELSEWHERE);
    }
    return plan;
}

ReceiptDeletionResult delete_planned_receipt(Db& db, const ReceiptDeletionPlan& plan,
                                             const fs::path& receipt_dir) {
    const std::string name = plan.receipt->text("file_path");
    std::optional<fs::path> stored;
    // Set only once a rename is about to be tried, so the failure path can tell whether there may
    // be a file to put back.
    std::optional<fs::path> tombstone;
    fs::path folder;
    try {
        folder = fs::weakly_canonical(receipt_dir);
        stored = checked_stored_path(name, folder);
        // If the file is already missing, no tombstone is made and the rows are still deleted.
        if (exists_unfollowed(*stored)) {
            tombstone = folder / deletion_tombstone_name(name);
            rename_or_throw(*stored, *tombstone);
            fsync_directory(folder);
        }
        delete_rows(db, plan);
        db.commit();
    } catch (const std::exception& failure) {
        // Validation, file-system and database failures alike: nothing of the deletion stays.
        db.rollback();
        // If the rename itself failed, the stored file is still in place and nothing is moved.
        // Checking first also keeps the restore from replacing a file that exists under the stored
        // name.
        if (tombstone && !exists_unfollowed(*stored)) {
            try {
                rename_or_throw(*tombstone, *stored);
                fsync_directory(folder);
            } catch (const std::system_error& e) {
                // A failed restore is only logged, so the caller still receives the original
                // failure from the rethrow below.
                std::cerr << "Could not restore receipt file after a failed deletion: " << e.what()
                          << std::endl;
            }
        }
        throw;
    }

    ReceiptDeletionResult result;
    // The pending case is tested first because `linked_payment` is set there too and would
    // otherwise report the payment as preserved.
    result.payment = plan.deletes_pending_payment ? ReceiptDeletionResult::Payment::deleted
                     : plan.linked_payment        ? ReceiptDeletionResult::Payment::preserved
                                                  : ReceiptDeletionResult::Payment::none;
    if (tombstone) {
        std::error_code ec;
        // The error_code form does not throw on a file-system error: the rows are already
        // committed, so a leftover tombstone is reported in the result and not as a failed
        // deletion.
        fs::remove(*tombstone, ec);
        if (ec) {
            std::cerr << "Could not remove deleted receipt tombstone: " << ec.message()
                      << std::endl;
            result.tombstone_left = true;
        } else {
            fsync_directory(folder);
        }
    }
    return result;
}

}  // namespace quorvanta::receipts
