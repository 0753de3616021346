#pragma once
/// The owner's decisions on queued import rows, and the fingerprint that proves a decision was
/// made on what the page showed.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/db.hpp"

namespace quorvanta::ledger {

/// Moves a receipt onto a bank transaction and folds its provisional payment into it.
using ReceiptLinker =
    std::function<void(Db& db, std::int64_t receipt_id, std::int64_t transaction_id)>;

/*
** The SHA-256 (64 lowercase hex digits) of what a review shows: the queue row's id, status,
** amount, date and merchant, and its candidate's identity and state (null without one,
** {"missing": true} when it is gone). `review` is a `reconciliation_queue` row, extra joined
** columns allowed. Reads `transactions`; writes nothing.
*/
std::string import_review_candidate_fingerprint(Db& db, const Row& review);

/*
** Applies one decision (`merge`, `separate`, or `refund` / `transfer` for a Discover credit) to
** a queued row: inserts the incoming row, possibly as a soft duplicate or with the candidate
** updated, writes its event and marks the queue row resolved. A repeated identical decision
** changes nothing. An empty `expected_candidate_fingerprint` skips the staleness check.
** `link_receipt` moves a provisional receipt onto the bank row when a merge replaces a
** provisional receipt payment; without one, the engine's own fold is used. Never commits.
** Throws ValidationError with the owner's sentence ("That review item no longer exists.",
** "The proposed transaction changed after this page loaded. Refresh before deciding.", ...).
*/
void resolve_import_review(Db& db, std::int64_t review_id, std::string_view action,
                           std::string_view expected_candidate_fingerprint = "",
                           const ReceiptLinker& link_receipt = {});

}  // namespace quorvanta::ledger
