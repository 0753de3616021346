#pragma once
/// Receipt rows and their one link to a transaction: creation from a stored file, attaching from
/// the transaction form, automatic reconciliation, the candidate list, the owner's manual link
/// and the detaching before a transaction is deleted. Nothing here commits.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/db.hpp"
#include "receipts/store/receipt_store.hpp"

namespace quorvanta::receipts {

/// What a new receipt's details say, as the owner or a reader gave them.
struct ReceiptDetails {
    std::optional<std::string> merchant;
    std::optional<std::string> purchase_date;
    std::optional<std::int64_t> total_cents;
    std::optional<std::int64_t> tax_cents;
    std::string notes;
    std::string raw_text;
    std::string source_kind = "upload";
    std::string source_url;
    std::string source_order_id;
    std::optional<std::int64_t> source_capture_id;
};

/// The names that fill what a linked or created payment lacks; empty means none.
struct PaymentDefaults {
    bool create_provisional = false;
    std::string category;
    std::string account;
};

/// Creates a receipt for a stored file and reconciles it: (receipt id, outcome) with outcome
/// `matched`, `needs_review`, `provisional` or `unmatched`.
std::pair<std::int64_t, std::string> create_receipt(Db& db, const StoredFile& stored,
                                                    const ReceiptDetails& details,
                                                    const PaymentDefaults& defaults);

/// Registers a file attached on the transaction form and links it to that transaction.
std::int64_t register_linked_receipt(Db& db, const StoredFile& stored, std::int64_t transaction_id,
                                     std::string_view merchant, std::string_view purchase_date,
                                     std::int64_t amount_cents);

/// Matches the receipt with the ledger again; returns the outcome.
std::string reconcile_receipt(Db& db, std::int64_t receipt_id, const PaymentDefaults& defaults);

/// What an approved draft says of a receipt.
struct ApprovedReceiptDetails {
    std::optional<std::string> merchant;
    std::optional<std::string> purchase_date;
    std::optional<std::int64_t> total_cents;
    std::optional<std::int64_t> tax_cents;
    std::string currency = "USD";
    std::string raw_text;
    std::string order_id;
};

/*
** Writes an approved draft's details onto the receipt; the order number only onto a website
** download that has none yet. Stamps `updated_at`; the caller reconciles. Never commits.
*/
void apply_approved_details(Db& db, std::int64_t receipt_id, const ApprovedReceiptDetails& details);

/// One transaction the receipt may belong to, with its row (plus `account`, its account name).
struct ReceiptCandidate {
    Row transaction;
    int score = 0;
    double merchant_similarity = 0.0;
    int day_difference = 0;
};

/// At most 8 candidates, best first; none without date, total and merchant. Reads.
std::vector<ReceiptCandidate> receipt_match_candidates(Db& db, const Row& receipt);

/// The one place that sets a receipt's link; then its items' eligibility is recomputed.
void link_receipt(Db& db, std::int64_t receipt_id, std::int64_t transaction_id,
                  std::string_view action, int score);

/// The owner's link to a chosen transaction, folding a hand-made or receipt-made payment into it.
void manually_link_receipt(Db& db, std::int64_t receipt_id, std::int64_t transaction_id);

/// Detaches every receipt of a transaction about to be deleted; returns how many.
int unlink_receipts_for_transaction(Db& db, std::int64_t transaction_id);

/// Receipts by review state.
struct ReceiptStatusCounts {
    std::int64_t total = 0;
    std::int64_t matched = 0;
    std::int64_t unmatched = 0;
    std::int64_t needs_review = 0;
};

/// Counts the stored receipts by status. Only reads.
ReceiptStatusCounts receipt_status_counts(Db& db);

}  // namespace quorvanta::receipts
