// The owner's decisions on queued import rows, and the fingerprint that proves a decision was
// made on what the page showed.

#include "ledger/imports/import_review.hpp"

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "core/json_text.hpp"
#include "core/row_json.hpp"
#include "core/text.hpp"
#include "ledger/accounts/account_cleanup.hpp"
#include "ledger/accounts/accounting.hpp"
#include "ledger/categories/categories.hpp"
#include "ledger/imports/import_support.hpp"
#include "ledger/imports/review_queue.hpp"
#include "ledger/matching/matching.hpp"
#include "ledger/matching/similarity.hpp"
#include "ledger/transactions/transaction_batch.hpp"
#include "ledger/transactions/transaction_events.hpp"
#include "ledger/transactions/transaction_updates.hpp"
#include "receipts/receipt_links.hpp"
#include "receipts/receipt_records.hpp"

namespace quorvanta::ledger {

namespace {

using namespace import_detail;

constexpr double ACCOUNT_IDENTITY_SIMILARITY = 0.96;
constexpr double LEGACY_SIMILARITY = 0.86;

bool is_discover_credit(std::string_view reason) {
    return reason == "discover_credit" || reason == "discover_credit_legacy";
}

bool is_legacy_reason(std::string_view reason) {
    return reason == "legacy_identifier" || reason == "legacy_identifier_ambiguous" ||
           reason == "discover_credit_legacy";
}

/*
** The proposed row, still the one the review was made for. Throws ValidationError with the
** sentence of the first check that fails.
*/
Row validated_candidate(Db& db, const Row& review) {
    const Value& candidate_id = review["candidate_transaction_id"];
    if (candidate_id.is_null()) throw ValidationError("The proposed transaction no longer exists.");
    const auto candidate =
        db.query_one("SELECT * FROM transactions WHERE id = :id", {{":id", candidate_id}});
    if (!candidate || !(*candidate)["duplicate_of_id"].is_null()) {
        throw ValidationError(
            "The proposed transaction changed or is no longer canonical. Refresh the review.");
    }
    if (candidate->integer("amount_cents") != review.integer("amount_cents")) {
        throw ValidationError(
            "The proposed transaction amount changed. Refresh instead of merging unlike rows.");
    }
    const std::string reason = review.text("review_reason");
    const bool same_date = candidate->text("posted_date") == review.text("posted_date");
    const double similarity =
        merchant_similarity(review.text("merchant"), candidate->text("merchant"));
    if (reason == "account_identity_conflict") {
        if (!same_date || similarity < ACCOUNT_IDENTITY_SIMILARITY ||
            institution_key_of(candidate->text("source")) !=
                institution_key_of(review.text("source"))) {
            throw ValidationError(
                "The proposed account-identity match changed. Refresh the review.");
        }
    } else if (is_legacy_reason(reason)) {
        if (!same_date || similarity < LEGACY_SIMILARITY ||
            !has_reconciliation_event(db, candidate->integer("id"), "discover_scope_corrected")) {
            throw ValidationError("The proposed legacy match changed. Refresh the review.");
        }
    } else {
        const auto candidates = transaction_candidates(
            db, review.integer("amount_cents"), review.text("posted_date"), review.text("merchant"),
            true, std::nullopt, PROVISIONAL_WINDOW_DAYS);
        const std::int64_t id = candidate->integer("id");
        if (std::none_of(candidates.begin(), candidates.end(),
                         [&](const MatchCandidate& c) { return c.transaction_id == id; })) {
            throw ValidationError(
                "The proposed overlap no longer satisfies the receipt/import match rules. Refresh "
                "the review.");
        }
    }
    return *candidate;
}

/// The first receipt of a candidate that is still a pending payment made from a receipt.
std::optional<std::int64_t> provisional_receipt(Db& db, const Row& candidate) {
    const bool receipt_made = candidate.text("source") == "receipt" ||
                              candidate.text("external_id").starts_with("receipt:");
    if (candidate.text("status") != "pending" || !receipt_made) return std::nullopt;
    return receipts::first_receipt_of_transaction(db, candidate.integer("id"));
}

/*
** Moves the receipt onto the bank row with the receipt records' manual link: its earlier
** hand-made or receipt-made transaction is folded into the bank row and becomes its soft
** duplicate. Used when the caller passes no linker of its own.
*/
void fold_receipt_into_bank_row(Db& db, std::int64_t receipt_id, std::int64_t transaction_id) {
    receipts::manually_link_receipt(db, receipt_id, transaction_id);
}

/*
** An account that a merge leaves behind is retired only when nothing at all refers to it; the
** review being resolved, which names it, does not count.
*/
bool nothing_else_refers_to(Db& db, std::int64_t account_id, std::int64_t review_id) {
    const std::int64_t total = account_reference_summary(db, account_id).total();
    const std::int64_t this_review =
        pending_review_names_account(db, review_id, account_id) ? 1 : 0;
    return total - this_review == 0;
}

/// The incoming row as the queue holds it.
NewTransaction queued_transaction(const Row& review) {
    NewTransaction row;
    row.external_id = review.text("external_id");
    row.posted_date = review.text("posted_date");
    row.merchant = review.text("merchant");
    row.raw_description = review.text("raw_description");
    row.amount_cents = review.integer("amount_cents");
    row.notes = review.text("notes");
    row.source = review.text("source");
    row.status = review.text("transaction_status");
    row.excluded_from_reports = review.integer("excluded_from_reports") == 1;
    row.reporting_kind = review.text("reporting_kind");
    return row;
}

/// A Discover card credit: the owner says whether it is a refund or a card payment.
void resolve_discover_credit(Db& db, const Row& review, std::string_view action,
                             NewTransaction& incoming) {
    if (action != "refund" && action != "transfer") {
        throw ValidationError("Choose whether the Discover credit is a refund or payment.");
    }
    incoming.reporting_kind = std::string(action);
    incoming.excluded_from_reports = action == "transfer";
    incoming.category_id =
        ledger::get_or_create_category(db, action == "refund" ? "Refunds" : "Transfers");
    std::optional<std::int64_t> legacy_id;
    if (review.text("review_reason") == "discover_credit_legacy") {
        const Row candidate = validated_candidate(db, review);
        legacy_id = candidate.integer("id");
        classify_transaction(db, *legacy_id, incoming.category_id, incoming.reporting_kind,
                             incoming.excluded_from_reports);
        incoming.duplicate_of_id = legacy_id;
    }
    const std::int64_t inserted = insert_transaction(db, incoming);
    record_reconciliation_event(
        db, legacy_id ? *legacy_id : inserted, "discover_credit_reviewed", 100,
        "Reviewed as " + std::string(action) +
            (legacy_id ? " and linked to recovered legacy source row" : ""));
}

void resolve_merge(Db& db, const Row& review, std::optional<std::int64_t> review_account_id,
                   NewTransaction& incoming, const ReceiptLinker& link_receipt) {
    const Row candidate = validated_candidate(db, review);
    const std::int64_t candidate_id = candidate.integer("id");
    const auto receipt_id = provisional_receipt(db, candidate);
    const auto candidate_account = candidate["account_id"].opt_int();
    if (review.text("review_reason") == "account_identity_conflict" && candidate_account) {
        incoming.account_id = candidate_account;
        // Later exports under the same label then land on the account that already holds them.
        remember_account_alias(db, institution_key_of(review.text("source")),
                               review.text("account_name"), *candidate_account);
        if (review_account_id && *review_account_id != *candidate_account &&
            nothing_else_refers_to(db, *review_account_id, review.integer("id"))) {
            deactivate_account(db, *review_account_id);
        }
    }
    std::int64_t event_row = candidate_id;
    if (receipt_id) {
        // The bank row becomes the counted one and takes the receipt from the provisional row.
        const std::int64_t bank_id = insert_transaction(db, incoming);
        if (link_receipt) {
            link_receipt(db, *receipt_id, bank_id);
        } else {
            fold_receipt_into_bank_row(db, *receipt_id, bank_id);
        }
        event_row = bank_id;
    } else {
        incoming.duplicate_of_id = candidate_id;
        insert_transaction(db, incoming);
    }
    record_reconciliation_event(db, event_row, "review_merge",
                                static_cast<int>(review.integer("score")),
                                "Approved from import review queue");
}

}  // namespace

/*
** Reads the queue row's candidate from `transactions`; writes nothing.
*/
std::string import_review_candidate_fingerprint(Db& db, const Row& review) {
    nlohmann::json candidate = nullptr;
    const Value& candidate_id = review["candidate_transaction_id"];
    if (!candidate_id.is_null()) {
        const auto row = db.query_one(R"sql(
            SELECT id, posted_date, merchant, amount_cents, account_id, status, duplicate_of_id,
                   updated_at
            FROM transactions WHERE id = :id)sql",
                                      {{":id", candidate_id}});
        if (!row) {
            candidate = {{"missing", true}};
        } else {
            candidate = row_json(*row);
        }
    }
    const nlohmann::json shown = {
        {"review_id", value_json(review["id"])},
        {"review_status", value_json(review["status"])},
        {"review_amount_cents", value_json(review["amount_cents"])},
        {"review_date", value_json(review["posted_date"])},
        {"review_merchant", value_json(review["merchant"])},
        {"candidate", candidate},
    };
    return crypto::sha256_hex(json_text::canonical(shown));
}

/*
** Reads `reconciliation_queue`, `transactions`, `receipts` and `reconciliation_events`; writes
** `transactions`, `reconciliation_events`, `reconciliation_queue`, `account_aliases`,
** `accounts`, `categories` and, through the receipt link, `receipts`. Never commits; on a
** refusal the caller rolls back.
*/
void resolve_import_review(Db& db, std::int64_t review_id, std::string_view action,
                           std::string_view expected_candidate_fingerprint,
                           const ReceiptLinker& link_receipt) {
    const auto review = import_review_row(db, review_id);
    if (!review) throw ValidationError("That review item no longer exists.");
    if (review->text("status") != "pending") {
        if (review->text("resolution_action") == action) return;
        throw ValidationError("That review item was already resolved differently.");
    }
    if (!expected_candidate_fingerprint.empty() &&
        expected_candidate_fingerprint != import_review_candidate_fingerprint(db, *review)) {
        throw ValidationError(
            "The proposed transaction changed after this page loaded. Refresh before deciding.");
    }

    const std::string category_name = review->text("category_name");
    NewTransaction incoming = queued_transaction(*review);
    incoming.category_id = ledger::get_or_create_category(db, category_name);
    // By name alone: an alias is what a merge below may teach, not what it reads.
    const auto account_id = get_or_create_account(db, review->text("account_name"));
    incoming.account_id = account_id;
    incoming.excluded_from_reports = incoming.excluded_from_reports ||
                                     incoming.reporting_kind == "transfer" ||
                                     text::casefold(text::trim(category_name)) == "transfers";

    std::string resolution;
    if (is_discover_credit(review->text("review_reason"))) {
        resolve_discover_credit(db, *review, action, incoming);
        resolution = "imported";
    } else if (action == "merge") {
        resolve_merge(db, *review, account_id, incoming, link_receipt);
        resolution = "merged";
    } else if (action == "separate") {
        const std::int64_t inserted = insert_transaction(db, incoming);
        record_reconciliation_event(db, inserted, "review_separate",
                                    static_cast<int>(review->integer("score")),
                                    "Kept separate from proposed overlap");
        resolution = "imported";
    } else {
        throw ValidationError("Unknown reconciliation action.");
    }
    mark_import_review_resolved(db, review_id, resolution, action);
}

}  // namespace quorvanta::ledger
