#pragma once
/// The extraction rows of a receipt (`receipt_extractions`): saving a reader's draft or its
/// failure, approving a draft into the receipt and its lines, discarding it, and decoding rows
/// for the pages. A receipt has at most one open draft. Nothing here commits: the caller commits
/// or rolls back, so a refusal leaves no partial change.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.hpp"

namespace quorvanta::receipts {

/*
** Normalises and validates a reader's raw draft (against the linked payment's signed amount),
** discards the receipt's open draft and stores the new one with a `receipt_analysis_draft`
** event. Returns the new row's id. Throws ValidationError "The receipt draft is not an object.".
*/
std::int64_t save_extraction_draft(Db& db, std::int64_t receipt_id, std::string_view engine,
                                   std::string_view model, const nlohmann::json& raw_draft,
                                   std::optional<std::int64_t> linked_amount_cents);

/// Stores a `failed` row with the message trimmed and cut to 1000 characters; an open draft stays.
std::int64_t save_extraction_failure(Db& db, std::int64_t receipt_id, std::string_view engine,
                                     std::string_view model, std::string_view message);

/// What an approval did: the reconciliation outcome, the lines written and the validation.
struct ApprovalResult {
    std::string outcome;  ///< "matched", "needs_review", "provisional" or "unmatched"
    int item_count = 0;
    nlohmann::json validation;
};

/*
** Approves the receipt's open draft `extraction_id` with the owner's (or the reader's) edited
** draft: the receipt takes its details, its priced lines replace the receipt's lines when
** `replace_items`, the row becomes `approved` (every other open draft `discarded`), the receipt
** is reconciled with `create_provisional`, `category` and `account` (empty: none), and a
** `receipt_analysis_approved` event is written. `approval_method` is "manual" or "automatic".
** Throws ValidationError "Receipt approval method is invalid.", "That receipt analysis draft is
** no longer available." or the draft's error sentences joined by blanks; the refusals of the
** line writer and of reconciliation pass through.
*/
ApprovalResult approve_extraction(Db& db, std::int64_t receipt_id, std::int64_t extraction_id,
                                  const nlohmann::json& edited_draft, bool replace_items,
                                  bool create_provisional, std::string_view category,
                                  std::string_view account,
                                  std::string_view approval_method = "manual");

/// Discards the receipt's open draft. Throws ValidationError "That receipt analysis draft is no
/// longer available." when it is not the receipt's open draft.
void discard_extraction(Db& db, std::int64_t receipt_id, std::int64_t extraction_id);

/*
** A row as a record: its columns with `draft` and `validation` in place of the two JSON columns,
** plus `approval_method` ("manual", "automatic" or null). Unreadable JSON gives an empty draft
** and a validation with the error "Draft is unreadable.". Null for no row.
*/
nlohmann::json decode_extraction(const std::optional<Row>& row);

/// The receipt's newest row with that status, or none. Only reads.
std::optional<Row> newest_extraction(Db& db, std::int64_t receipt_id, std::string_view status);

/// The receipt's last `limit` rows, newest first, without their JSON columns. Only reads.
std::vector<Row> extraction_history(Db& db, std::int64_t receipt_id, int limit = 8);

/// Open drafts over all receipts. Only reads.
std::int64_t open_draft_count(Db& db);

}  // namespace quorvanta::receipts
