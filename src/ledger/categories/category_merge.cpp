/*
 * Folds one category into another in two phases: every check on the two rows, their names and the
 * typed confirmation comes before the first write, so a merge refused by them changes nothing. The
 * writes then move references by id, hand over aliases and stored names, and retire the source
 * row. The counts returned by the move calls fill the result, which also feeds the audit row. A
 * failure midway leaves earlier writes pending on the connection, so the caller must roll back.
 */
#include "ledger/categories/category_merge.hpp"

#include <nlohmann/json.hpp>

#include "core/errors.hpp"
#include "core/text.hpp"
#include "ledger/categories/category_admin.hpp"
#include "ledger/imports/review_queue.hpp"
#include "ledger/reconciliation/month_close.hpp"
#include "ledger/recurring/recurring.hpp"
#include "ledger/transactions/category_moves.hpp"
#include "receipts/receipt_items.hpp"
#include "receipts/receipt_person_defaults.hpp"
#include "shell/audit.hpp"

namespace quorvanta::ledger {

CategoryMerge merge_category(Db& db, std::int64_t source_id, std::optional<std::int64_t> target_id,
                             std::string_view confirmation) {
    const auto source = category_row(db, source_id);
    if (!source || source->integer("active") != 1 || !(*source)["merged_into_id"].is_null()) {
        throw ValidationError("A merged or archived category cannot be merged again.");
    }
    // A missing id and the source's own id both become an empty target, so they fail the same
    // check as an unknown category.
    const auto target =
        target_id && *target_id != source_id ? category_row(db, *target_id) : std::nullopt;
    if (!target || target->integer("active") != 1 || !(*target)["merged_into_id"].is_null()) {
        throw ValidationError("Choose a different active destination category.");
    }
    CategoryMerge merge{source->text("name"), target->text("name")};
    if (is_protected_category_name(merge.source_name)) {
        throw ValidationError(merge.source_name + " has reporting behavior and cannot be merged.");
    }
    if (is_protected_category_name(merge.target_name)) {
        throw ValidationError(merge.target_name +
                              " has reporting behavior and cannot be a merge destination.");
    }
    // Only the confirmation is trimmed and letter case counts: " Pets " confirms "Pets", "pets"
    // does not.
    if (text::trim(confirmation) != merge.source_name) {
        throw ValidationError("Type " + merge.source_name + " exactly to confirm this merge.");
    }

    const std::int64_t into = *target_id;
    // Must be read before the splits move, since afterwards the source no longer identifies these
    // months.
    const std::vector<std::string> split_months = months_with_splits_in_category(db, source_id);
    merge.transactions = move_transactions_to_category(db, source_id, into);
    merge.transaction_splits = move_splits_to_category(db, source_id, into);
    merge.receipt_items = receipts::move_items_to_category(db, source_id, into);
    merge.recurring_commitments = move_commitments_to_category(db, source_id, into);

    db.execute("UPDATE category_aliases SET category_id = :into WHERE category_id = :source",
               {{":into", into}, {":source", source_id}});
    // The source's name may already exist as an alias; the upsert then hands it to the target
    // instead of failing on the duplicate.
    db.execute(R"sql(
        INSERT INTO category_aliases (alias_name, category_id) VALUES (:alias, :into)
        ON CONFLICT (alias_name) DO UPDATE SET category_id = excluded.category_id)sql",
               {{":alias", merge.source_name}, {":into", into}});
    rename_review_category(db, merge.source_name, merge.target_name);
    receipts::rename_receipt_person_category(db, merge.source_name, merge.target_name);

    // Touches only the source row: after A merges into B and B into C, A's merged_into_id still
    // names B, while the aliases already point at C.
    db.execute(R"sql(
        UPDATE categories SET active = 0, essential = 0, merged_into_id = :into
        WHERE id = :source)sql",
               {{":into", into}, {":source", source_id}});
    for (const auto& month : split_months) {
        try {
            reopen_month(db, month);
        } catch (const ValidationError&) {
            // A posted date that names no month has no close to reopen.
        }
    }
    // Uses the row fetched at the start, because the update above has cleared the stored flag. A
    // target that is already essential stays so either way.
    if (source->integer("essential") == 1) {
        db.execute("UPDATE categories SET essential = 1 WHERE id = :into", {{":into", into}});
    }
    record_audit(db, "category", source_id, "merged", nlohmann::json{{"name", merge.source_name}},
                 nlohmann::json{{"target_id", into},
                                {"target_name", merge.target_name},
                                {"transactions", merge.transactions},
                                {"transaction_splits", merge.transaction_splits},
                                {"receipt_items", merge.receipt_items},
                                {"recurring_commitments", merge.recurring_commitments}});
    return merge;
}

}  // namespace quorvanta::ledger
