/*
 * Runs set-based statements over the receipt item table: two repairs that fill in missing
 * categories and retire duplicate lines, and two helpers that count and move items by category.
 * The repairs select only rows that still need them, so running them again is harmless.
 */
#include "receipts/receipt_items.hpp"

#include <string_view>

namespace quorvanta::receipts {

namespace {

constexpr std::string_view DUPLICATE_SOURCE_ROW_REASON =
    "Duplicate source row retained for audit but excluded from price history.";

}  // namespace

void backfill_item_categories_from_splits(Db& db) {
    // The count of exactly one matters: with several splits the subquery would pick one of their
    // categories arbitrarily.
    db.execute(R"sql(
        UPDATE receipt_items
        SET category_id = (SELECT s.category_id FROM transaction_splits AS s
                           WHERE s.receipt_item_id = receipt_items.id)
        WHERE category_id IS NULL
          AND (SELECT COUNT(*) FROM transaction_splits AS s
               WHERE s.receipt_item_id = receipt_items.id) = 1)sql");
    // Must run second, so that it also labels the rows just filled. Rows that already name a
    // source keep it.
    db.execute(R"sql(
        UPDATE receipt_items
        SET category_source = 'saved item split', category_confidence_basis_points = 10000
        WHERE category_id IS NOT NULL AND category_source = ''
          AND EXISTS (SELECT 1 FROM transaction_splits AS s
                      WHERE s.receipt_item_id = receipt_items.id
                        AND s.category_id = receipt_items.category_id))sql");
}

void exclude_duplicate_source_rows(Db& db) {
    // Of ids 4, 7 and 9 sharing a fingerprint, 4 keeps it and the others have theirs emptied.
    // Empty fingerprints are skipped, so unmarked rows never count as duplicates of each other.
    db.execute(R"sql(
        UPDATE receipt_items
        SET price_status = 'excluded', price_status_source = 'automatic',
            price_review_reason = :reason, source_fingerprint = ''
        WHERE source_fingerprint <> ''
          AND EXISTS (SELECT 1 FROM receipt_items AS first
                      WHERE first.receipt_id = receipt_items.receipt_id
                        AND first.source_fingerprint = receipt_items.source_fingerprint
                        AND first.id < receipt_items.id))sql",
               {{":reason", DUPLICATE_SOURCE_ROW_REASON}});
}

std::map<std::int64_t, std::int64_t> item_counts_by_category(Db& db) {
    std::map<std::int64_t, std::int64_t> out;
    for (const auto& row : db.query(R"sql(
            SELECT category_id, COUNT(*) FROM receipt_items
            WHERE category_id IS NOT NULL GROUP BY category_id)sql")) {
        out[row[0].as_int()] = row[1].as_int();
    }
    return out;
}

// Only the category id changes; each item's recorded category source and confidence stay as they
// were.
std::int64_t move_items_to_category(Db& db, std::int64_t from, std::int64_t to) {
    db.execute("UPDATE receipt_items SET category_id = :to WHERE category_id = :from",
               {{":from", from}, {":to", to}});
    return db.changes();
}

}  // namespace quorvanta::receipts
