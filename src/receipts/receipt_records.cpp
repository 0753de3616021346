/*
 * Stores receipts and ties each to a ledger transaction, keeping the receipt's status in step with
 * that link. A new upload goes through `create_receipt`, which inserts it as `unmatched` and lets
 * `reconcile_receipt` choose between a confident match, review, a new provisional payment or no
 * match. Links are made through `link_receipt`, which checks the pair, attaches, logs an event and
 * refreshes price eligibility. Manual linking first folds a provisional payment into the chosen
 * one, then takes the same path. No function commits itself, so a caller needs one database
 * transaction around a call to keep its several writes together.
 */
#include "receipts/receipt_records.hpp"

#include <cstdlib>

#include "core/clock.hpp"
#include "core/errors.hpp"
#include "ledger/matching/matching.hpp"
#include "ledger/transactions/transaction_batch.hpp"
#include "ledger/transactions/transaction_events.hpp"
#include "ledger/transactions/transaction_updates.hpp"
#include "ledger/transactions/transactions.hpp"
#include "receipts/price_eligibility.hpp"
#include "receipts/receipt_links.hpp"

namespace quorvanta::receipts {

namespace {

constexpr int CANDIDATE_LIMIT = 8;
constexpr int PAGE_WINDOW_DAYS = 7;
constexpr std::string_view MISSING_PAIR = "Receipt or transaction does not exist.";
constexpr std::string_view NOT_CANONICAL =
    "Choose the canonical transaction, not a linked duplicate.";

std::string now_text() { return clock::sql_timestamp(clock::now()); }

// Automatic matching needs a merchant, a date and a total; a total of 0 counts as missing, just
// like null.
bool complete(const Row& receipt) {
    return !receipt.text("merchant").empty() && !receipt.text("purchase_date").empty() &&
           receipt["total_cents"].opt_int().value_or(0) != 0;
}

// Status changes outside a link or unlink go through here, so price eligibility is refreshed after
// the new status is stored.
void set_status(Db& db, std::int64_t receipt_id, std::string_view status) {
    db.execute("UPDATE receipts SET status = :s, updated_at = :now WHERE id = :id",
               {{":s", status}, {":now", now_text()}, {":id", receipt_id}});
    refresh_receipt_price_eligibility(db, receipt_id);
}

/// Sets the payment's category and account from the names only where it has none.
void fill_missing_references(Db& db, std::int64_t transaction_id, const PaymentDefaults& defaults) {
    if (defaults.category.empty() && defaults.account.empty()) return;
    ledger::fill_missing_references(db, transaction_id,
                                    ledger::_reference_id(db, "categories", defaults.category),
                                    ledger::_reference_id(db, "accounts", defaults.account));
}

// Tells whether a payment was made by hand or from a receipt, so that it may be folded into
// another one. The `receipt:` prefix is what `reconcile_receipt` writes, for example `receipt:12`,
// and still identifies the payment if its `source` differs.
bool hand_or_receipt_made(const Row& transaction) {
    const std::string source = transaction.text("source");
    return source == "manual" || source == "receipt" ||
           transaction.text("external_id").starts_with("receipt:");
}

}  // namespace

std::pair<std::int64_t, std::string> create_receipt(Db& db, const StoredFile& stored,
                                                    const ReceiptDetails& details,
                                                    const PaymentDefaults& defaults) {
    // The file hash identifies a receipt, so the same bytes under another filename are refused
    // with the first receipt's number, before anything is written.
    const auto existing =
        db.scalar("SELECT id FROM receipts WHERE file_sha256 = :sha", {{":sha", stored.sha256}});
    if (!existing.is_null()) {
        throw ValidationError("That exact receipt was already uploaded as receipt #" +
                              std::to_string(existing.as_int()) + ".");
    }
    db.execute(R"sql(
        INSERT INTO receipts (file_path, file_sha256, original_filename, merchant, purchase_date,
            total_cents, tax_cents, notes, raw_text, status, source_kind, source_url,
            source_order_id, source_capture_id)
        VALUES (:path, :sha, :original, :merchant, :date, :total, :tax, :notes, :raw, 'unmatched',
            :kind, :url, :order, :capture))sql",
               {{":path", stored.path},
                {":sha", stored.sha256},
                {":original", stored.original_filename},
                {":merchant", details.merchant},
                {":date", details.purchase_date},
                {":total", details.total_cents},
                {":tax", details.tax_cents},
                {":notes", details.notes},
                {":raw", details.raw_text},
                {":kind", details.source_kind},
                {":url", details.source_url},
                {":order", details.source_order_id},
                {":capture", details.source_capture_id}});
    const std::int64_t receipt_id = db.last_insert_rowid();
    // Reconciling reads the row back by id, so the insert must come first.
    return {receipt_id, reconcile_receipt(db, receipt_id, defaults)};
}

std::int64_t register_linked_receipt(Db& db, const StoredFile& stored, std::int64_t transaction_id,
                                     std::string_view merchant, std::string_view purchase_date,
                                     std::int64_t amount_cents) {
    const auto existing =
        db.scalar("SELECT id FROM receipts WHERE file_sha256 = :sha", {{":sha", stored.sha256}});
    if (!existing.is_null()) {
        // A known file is reused here, not refused as in `create_receipt`. `link_receipt` still
        // throws if that receipt belongs to another payment, unless that one is a duplicate of
        // this.
        link_receipt(db, existing.as_int(), transaction_id, "direct_attach_existing", 100);
        return existing.as_int();
    }
    // The total is taken from the payment, whose amount may be negative: -1250 is stored as 1250,
    // so the link below finds equal magnitudes and marks the receipt `matched`.
    db.execute(R"sql(
        INSERT INTO receipts (file_path, file_sha256, original_filename, merchant, purchase_date,
            total_cents, status)
        VALUES (:path, :sha, :original, :merchant, :date, :total, 'unmatched'))sql",
               {{":path", stored.path},
                {":sha", stored.sha256},
                {":original", stored.original_filename},
                {":merchant", merchant},
                {":date", purchase_date},
                {":total", std::llabs(amount_cents)}});
    const std::int64_t receipt_id = db.last_insert_rowid();
    link_receipt(db, receipt_id, transaction_id, "direct_attach", 100);
    return receipt_id;
}

// The cases run in a fixed order, each returning: incomplete, already linked, confident match,
// doubtful match, provisional, unmatched. The searches must stay ahead of creating a payment, or a
// purchase already in the ledger could be entered twice.
std::string reconcile_receipt(Db& db, std::int64_t receipt_id, const PaymentDefaults& defaults) {
    const auto receipt = receipt_row(db, receipt_id);
    if (!receipt) throw ValidationError("Receipt does not exist.");
    if (!complete(*receipt)) {
        set_status(db, receipt_id, "unmatched");
        return "unmatched";
    }
    const std::int64_t total = receipt->integer("total_cents");
    // A linked receipt is not searched for again; only its total is compared, so 4599 agrees with
    // a payment of -4599. A differing amount, or a payment row that is gone, keeps the link and
    // asks for review.
    if (const auto linked = (*receipt)["transaction_id"].opt_int()) {
        const auto payment = ledger::transaction_row(db, *linked);
        if (payment && std::llabs(payment->integer("amount_cents")) == total) {
            fill_missing_references(db, *linked, defaults);
            set_status(db, receipt_id, "matched");
            return "matched";
        }
        set_status(db, receipt_id, "needs_review");
        return "needs_review";
    }
    // Purchases are negative in the ledger, so a total of 4599 looks for -4599.
    const auto candidates = ledger::transaction_candidates(
        db, -total, receipt->text("purchase_date"), receipt->text("merchant"));
    if (const auto best = ledger::confident_match(candidates)) {
        // `link_receipt` sets the status through `attach_receipt`, so no `set_status` is needed
        // here.
        link_receipt(db, receipt_id, best->transaction_id, "auto_match", best->score);
        fill_missing_references(db, best->transaction_id, defaults);
        return "matched";
    }
    // Doubtful candidates stop here, before a provisional payment is created beside the one that
    // may be the real match.
    if (ledger::candidate_needs_review(candidates)) {
        set_status(db, receipt_id, "needs_review");
        return "needs_review";
    }
    if (defaults.create_provisional) {
        ledger::NewTransaction row;
        row.external_id = "receipt:" + std::to_string(receipt_id);
        row.posted_date = receipt->text("purchase_date");
        row.merchant = receipt->text("merchant");
        row.raw_description = row.merchant;
        row.amount_cents = -total;
        row.category_id = ledger::_reference_id(db, "categories", defaults.category);
        row.account_id = ledger::_reference_id(db, "accounts", defaults.account);
        row.notes = receipt->text("notes");
        row.source = "receipt";
        row.status = "pending";
        const std::int64_t transaction_id = ledger::insert_transaction(db, row);
        ledger::set_receipt_path(db, transaction_id, receipt->text("file_path"));
        // The amount is exactly -total, so attaching stores the status `matched`; `provisional` is
        // only the word returned to the caller.
        link_receipt(db, receipt_id, transaction_id, "provisional_create", 100);
        return "provisional";
    }
    set_status(db, receipt_id, "unmatched");
    return "unmatched";
}

// Writes the details only; status, link and price eligibility are not recomputed here. The order
// id is filled only for a `web_download` receipt whose stored one is empty text, so an id already
// there is not overwritten.
void apply_approved_details(Db& db, std::int64_t receipt_id,
                            const ApprovedReceiptDetails& details) {
    db.execute(R"sql(
        UPDATE receipts SET merchant = :merchant, purchase_date = :date, total_cents = :total,
            tax_cents = :tax, currency = :currency, raw_text = :raw,
            source_order_id = CASE WHEN source_kind = 'web_download' AND source_order_id = ''
                THEN :order ELSE source_order_id END,
            updated_at = :now
        WHERE id = :id)sql",
               {{":merchant", details.merchant},
                {":date", details.purchase_date},
                {":total", details.total_cents},
                {":tax", details.tax_cents},
                {":currency", details.currency},
                {":raw", details.raw_text},
                {":order", details.order_id},
                {":now", now_text()},
                {":id", receipt_id}});
}

std::vector<ReceiptCandidate> receipt_match_candidates(Db& db, const Row& receipt) {
    if (!complete(receipt)) return {};
    const auto found = ledger::transaction_candidates(
        db, -receipt.integer("total_cents"), receipt.text("purchase_date"),
        receipt.text("merchant"), false, receipt["transaction_id"].opt_int(), PAGE_WINDOW_DAYS);
    std::vector<ReceiptCandidate> out;
    for (const auto& c : found) {
        // The limit counts rows added, so a candidate whose row is not found takes no place.
        if (static_cast<int>(out.size()) == CANDIDATE_LIMIT) break;
        auto row = db.query_one(R"sql(
            SELECT t.*, a.name AS account FROM transactions t
            LEFT JOIN accounts a ON a.id = t.account_id WHERE t.id = :id)sql",
                                {{":id", c.transaction_id}});
        if (row) out.push_back({*row, c.score, c.merchant_similarity, c.day_difference});
    }
    return out;
}

void link_receipt(Db& db, std::int64_t receipt_id, std::int64_t transaction_id,
                  std::string_view action, int score) {
    const auto receipt = receipt_row(db, receipt_id);
    const auto payment = ledger::transaction_row(db, transaction_id);
    if (!receipt || !payment) throw ValidationError(std::string(MISSING_PAIR));
    if (!(*payment)["duplicate_of_id"].is_null()) throw ValidationError(std::string(NOT_CANONICAL));
    // A receipt may move only when its old payment is a duplicate of the new one, or the old row
    // is gone. Moving from #5 to #9 passes when #5 has `duplicate_of_id` 9 and otherwise throws.
    // Linking again to the same payment passes.
    if (const auto old_id = (*receipt)["transaction_id"].opt_int();
        old_id && *old_id != transaction_id) {
        const auto old = ledger::transaction_row(db, *old_id);
        if (old && (*old)["duplicate_of_id"].opt_int() != transaction_id) {
            throw ValidationError("That exact receipt is already attached to transaction #" +
                                  std::to_string(*old_id) + ".");
        }
    }
    attach_receipt(db, receipt_id, transaction_id, payment->integer("amount_cents"));
    ledger::record_reconciliation_event(db, transaction_id, action, score, "", receipt_id);
    refresh_receipt_price_eligibility(db, receipt_id);
}

void manually_link_receipt(Db& db, std::int64_t receipt_id, std::int64_t transaction_id) {
    const auto receipt = receipt_row(db, receipt_id);
    const auto chosen = ledger::transaction_row(db, transaction_id);
    // Both checks are repeated from `link_receipt` because the steps below write before it is
    // called; failing only there would come after the ledger had changed.
    if (!receipt || !chosen) throw ValidationError(std::string(MISSING_PAIR));
    if (!(*chosen)["duplicate_of_id"].is_null()) throw ValidationError(std::string(NOT_CANONICAL));
    const auto old_id = (*receipt)["transaction_id"].opt_int();
    if (old_id && *old_id != transaction_id) {
        const auto old = ledger::transaction_row(db, *old_id);
        // Other payments are not folded; `link_receipt` then throws, unless the old one is already
        // a duplicate of the chosen one.
        if (old && hand_or_receipt_made(*old)) {
            ledger::take_missing_details(db, transaction_id, (*old)["category_id"].opt_int(),
                                         old->text("notes"), old->text("reporting_kind"));
            ledger::touch_transaction(db, transaction_id);
            // Needed before the final call: marking the old payment as a duplicate of the chosen
            // one is what lets `link_receipt` accept the move.
            ledger::link_duplicate(db, *old_id, transaction_id, /*stamp_updated_at=*/false);
            ledger::record_reconciliation_event(
                db, transaction_id, "receipt_provisional_link", 100,
                "Linked provisional transaction " + std::to_string(*old_id) +
                    " to bank transaction " + std::to_string(transaction_id),
                receipt_id);
        }
    }
    link_receipt(db, receipt_id, transaction_id, "manual_match", 100);
}

int unlink_receipts_for_transaction(Db& db, std::int64_t transaction_id) {
    const auto linked = db.query("SELECT * FROM receipts WHERE transaction_id = :id ORDER BY id",
                                 {{":id", transaction_id}});
    for (const auto& receipt : linked) {
        const std::int64_t receipt_id = receipt.integer("id");
        // `receipt` still holds the row as read before this update, and `complete` looks only at
        // merchant, date and total, so clearing the link does not affect the choice. A complete
        // receipt can be matched again, so it asks for review.
        db.execute(R"sql(UPDATE receipts SET transaction_id = NULL, status = :s, updated_at = :now
                         WHERE id = :id)sql",
                   {{":s", complete(receipt) ? "needs_review" : "unmatched"},
                    {":now", now_text()},
                    {":id", receipt_id}});
        ledger::record_reconciliation_event(db, transaction_id, "transaction_deleted_unlink", 100,
                                            "Receipt detached before deleting its transaction",
                                            receipt_id);
        refresh_receipt_price_eligibility(db, receipt_id);
    }
    return static_cast<int>(linked.size());
}

ReceiptStatusCounts receipt_status_counts(Db& db) {
    ReceiptStatusCounts counts;
    // Statuses with no rows give no group and keep their starting value. `total` sums every group,
    // so a status other than the three named still counts there: 5 matched, 2 unmatched and 1
    // other give 8.
    for (const Row& row : db.query("SELECT status, COUNT(*) AS n FROM receipts GROUP BY status")) {
        const std::int64_t n = row.integer("n");
        const std::string status = row["status"].as_text();
        counts.total += n;
        if (status == "matched") counts.matched = n;
        if (status == "unmatched") counts.unmatched = n;
        if (status == "needs_review") counts.needs_review = n;
    }
    return counts;
}

}  // namespace quorvanta::receipts
