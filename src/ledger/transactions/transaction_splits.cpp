/*
 * Replaces, clears and reads the parts that divide one transaction among categories. A save first
 * collects checked parts in memory with a running 128-bit sum, and only when the whole set passes
 * does it delete the old rows and insert the new ones. Saving and clearing both snapshot the old
 * rows as JSON before the delete, then reopen the month of the posted date and audit the change.
 * The deletes and inserts are separate statements, so the caller's transaction has to cover them
 * for a failure halfway to be undone.
 */
#include "ledger/transactions/transaction_splits.hpp"

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/row_json.hpp"
#include "core/text.hpp"
#include "ledger/reconciliation/month_close.hpp"
#include "ledger/transactions/transactions.hpp"
#include "shell/audit.hpp"

namespace quorvanta::ledger {

namespace {

// The __extension__ prefix keeps pedantic builds from warning about the non-standard 128-bit type.
__extension__ typedef unsigned __int128 UInt128;

// Rows come in id order, so the before and after audit snapshots list parts in a stable order. The
// value starts as an array, so a transaction without splits gives [] and not null.
nlohmann::json stored_splits(Db& db, std::int64_t transaction_id) {
    nlohmann::json rows = nlohmann::json::array();
    for (const auto& row :
         db.query("SELECT * FROM transaction_splits WHERE transaction_id = :id ORDER BY id",
                  {{":id", transaction_id}})) {
        rows.push_back(row_json(row));
    }
    return rows;
}

// Split writes are not seen by the month triggers, so they reopen the month themselves.
void reopen_posted_month(Db& db, const std::string& posted_date) {
    // The same date serves as both ends of the range, so it spans just the posted day.
    reopen_months_overlapping(db, posted_date, posted_date);
}

}  // namespace

std::string signed_dollars(Int128 cents) {
    const bool negative = cents < 0;
    // Adding 1 before negating keeps the most negative value from overflowing, since its positive
    // counterpart does not fit the signed type. For -150 this gives -(-149) = 149, plus 1 = 150.
    UInt128 magnitude =
        negative ? static_cast<UInt128>(-(cents + 1)) + 1 : static_cast<UInt128>(cents);
    std::string digits;
    // A do loop emits one digit even for zero. The padding after it guarantees three digits, so 5
    // becomes "005" and prints as "+0.05", and zero prints as "+0.00".
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(magnitude % 10)));
        magnitude /= 10;
    } while (magnitude != 0);
    while (digits.size() < 3) digits.insert(digits.begin(), '0');
    std::string out(1, negative ? '-' : '+');
    out.append(digits, 0, digits.size() - 2);
    out += '.';
    out.append(digits, digits.size() - 2, 2);
    return out;
}

/*
** Checks every part before writing anything; the sum is taken in 128 bits so that no set of
** typed amounts can wrap around and pass as exact.
*/
void save_transaction_splits(Db& db, std::int64_t transaction_id,
                             const std::vector<SplitAllocation>& allocations) {
    // The posted date is fetched here as well because the month is reopened from it after the
    // write.
    const auto transaction = db.query_one(
        "SELECT amount_cents, posted_date, duplicate_of_id FROM transactions WHERE id = :id",
        {{":id", transaction_id}});
    if (!transaction || !(*transaction)["duplicate_of_id"].is_null()) {
        throw ValidationError("That transaction cannot be split.");
    }
    const std::int64_t amount = (*transaction)["amount_cents"].as_int();

    std::vector<SplitAllocation> parts;
    Int128 allocated = 0;
    for (const auto& allocation : allocations) {
        // Skipped before the other checks, so an empty editor line with a stale category or
        // receipt item does not refuse the save.
        if (allocation.amount_cents == 0) continue;
        // A transaction amount of zero counts as non-negative here. It can never be split:
        // negative parts fail this check, and positive parts cannot add up to zero.
        if ((allocation.amount_cents < 0) != (amount < 0)) {
            throw ValidationError(
                "Every split must use the same income/expense direction as the transaction.");
        }
        if (!db.query_one("SELECT 1 FROM categories WHERE id = :id",
                          {{":id", allocation.category_id}})) {
            throw ValidationError("One of the split categories no longer exists.");
        }
        // The join through receipts ties the item to this very transaction, so an item that exists
        // but belongs to another transaction's receipt is refused too.
        if (allocation.receipt_item_id && !db.query_one(R"sql(
                SELECT 1 FROM receipt_items AS i JOIN receipts AS r ON r.id = i.receipt_id
                WHERE i.id = :item_id AND r.transaction_id = :transaction_id)sql",
                                                        {{":item_id", *allocation.receipt_item_id},
                                                         {":transaction_id", transaction_id}})) {
            throw ValidationError("A selected receipt item is not linked to this transaction.");
        }
        SplitAllocation part = allocation;
        // Notes always hold a value from here on, with missing notes stored as an empty string.
        part.notes = text::trim(allocation.notes.value_or(""));
        allocated += allocation.amount_cents;
        parts.push_back(std::move(part));
    }
    // Counted after the zero parts are dropped, so allocations of 1000 and 0 are refused as a
    // single part.
    if (parts.size() < 2) {
        throw ValidationError("A split transaction needs at least two non-zero allocations.");
    }
    if (allocated != amount) {
        // The difference is what is still unallocated, signed like the ledger. An amount of -1000
        // with parts -600 and -300 leaves -1000 - (-900) = -100, shown as "-1.00".
        throw ValidationError(
            "Split allocations must equal the transaction exactly; difference is " +
            signed_dollars(static_cast<Int128>(amount) - allocated) + ".");
    }

    // Must be read before the delete, which removes the only copy of the old set.
    const nlohmann::json before = stored_splits(db, transaction_id);
    db.execute("DELETE FROM transaction_splits WHERE transaction_id = :id",
               {{":id", transaction_id}});
    // Taken once, so every part of the set carries the same created and updated time.
    const std::string now = clock::sql_timestamp(clock::now());
    for (const auto& part : parts) {
        db.execute(R"sql(
            INSERT INTO transaction_splits (
                transaction_id, category_id, amount_cents, receipt_item_id, notes, created_at,
                updated_at)
            VALUES (:transaction_id, :category_id, :amount_cents, :receipt_item_id, :notes, :now,
                :now))sql",
                   {{":transaction_id", transaction_id},
                    {":category_id", part.category_id},
                    {":amount_cents", part.amount_cents},
                    {":receipt_item_id", part.receipt_item_id},
                    {":notes", part.notes.value_or("")},
                    {":now", now}});
    }
    reopen_posted_month(db, (*transaction)["posted_date"].as_text());
    // The new set is read back from the table, so the audit shows the rows as stored, with their
    // ids and timestamps.
    record_audit(db, "transaction_splits", transaction_id, "replaced", before,
                 stored_splits(db, transaction_id));
}

void clear_transaction_splits(Db& db, std::int64_t transaction_id) {
    // One null test covers the missing row, and the date is kept for reopening the month.
    const auto posted_date =
        db.scalar("SELECT posted_date FROM transactions WHERE id = :id", {{":id", transaction_id}});
    if (posted_date.is_null()) throw ValidationError("That transaction no longer exists.");
    // With no splits stored this is an empty array. The month is still reopened and the clearing
    // still audited.
    const nlohmann::json before = stored_splits(db, transaction_id);
    db.execute("DELETE FROM transaction_splits WHERE transaction_id = :id",
               {{":id", transaction_id}});
    reopen_posted_month(db, posted_date.as_text());
    record_audit(db, "transaction_splits", transaction_id, "cleared", before,
                 nlohmann::json::array());
}

// The inner join means a split appears only while its category row exists. The left join keeps
// splits without a receipt item, with a NULL item name.
std::vector<Row> transaction_split_rows(Db& db, std::int64_t transaction_id) {
    return db.query(R"sql(
        SELECT s.*, c.name AS category_name, i.raw_name AS receipt_item_name
        FROM transaction_splits AS s
        JOIN categories AS c ON c.id = s.category_id
        LEFT JOIN receipt_items AS i ON i.id = s.receipt_item_id
        WHERE s.transaction_id = :id
        ORDER BY s.id)sql",
                    {{":id", transaction_id}});
}

// Uses the same receipt-to-transaction link that save_transaction_splits checks, so the ids
// returned here are ones it accepts for this transaction.
std::vector<Row> linked_receipt_items(Db& db, std::int64_t transaction_id) {
    return db.query(R"sql(
        SELECT i.id, i.receipt_id, i.raw_name, i.line_total_cents, r.merchant AS receipt_merchant
        FROM receipt_items AS i JOIN receipts AS r ON r.id = i.receipt_id
        WHERE r.transaction_id = :id
        ORDER BY i.id)sql",
                    {{":id", transaction_id}});
}

void set_receipt_item_split_category(Db& db, std::int64_t receipt_item_id,
                                     std::int64_t category_id) {
    // Only the category changes, so amounts still add up to the transaction. An item used in
    // several splits changes in all of them, and an item used in none changes nothing.
    db.execute("UPDATE transaction_splits SET category_id = :c WHERE receipt_item_id = :id",
               {{":c", category_id}, {":id", receipt_item_id}});
}

}  // namespace quorvanta::ledger
