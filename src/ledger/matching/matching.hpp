#pragma once
/// Scoring ledger transactions as the row that a receipt or an imported row describes, and the
/// walk along soft-duplicate links to the counted row. Both database functions only read.

#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/db.hpp"

namespace quorvanta::ledger {

/// One scored ledger transaction.
struct MatchCandidate {
    std::int64_t transaction_id = 0;
    int score = 0;                     ///< 55 to 100
    double merchant_similarity = 0.0;  ///< 0..1
    int day_difference = 0;            ///< absolute days between the two dates

    bool operator==(const MatchCandidate&) const = default;
};

/// Candidates with exactly `amount_cents` within `day_window` days of `posted_date`, best first.
std::vector<MatchCandidate> transaction_candidates(
    Db& db, std::int64_t amount_cents, std::string_view posted_date, std::string_view merchant,
    bool provisional_only = false,
    std::optional<std::int64_t> exclude_transaction_id = std::nullopt, int day_window = 4);

/// The rows restored from a soft-duplicate link, never again proposed as a match.
std::unordered_set<std::int64_t> restored_duplicate_ids(Db& db);

/// The same, with the restored rows read once by a caller that asks for many rows' candidates.
std::vector<MatchCandidate> transaction_candidates(
    Db& db, std::int64_t amount_cents, std::string_view posted_date, std::string_view merchant,
    bool provisional_only, std::optional<std::int64_t> exclude_transaction_id, int day_window,
    const std::unordered_set<std::int64_t>& restored_duplicate_ids);

/*
** Scores one row `candidate_day` (a day number) with `candidate_merchant` against the searched
** day and merchant key (`normalize_merchant` of the searched merchant): 55, plus 25 for the same
** day less 5 a day, plus 20 times the merchant similarity rounded half to even.
*/
MatchCandidate score_candidate(std::string_view merchant_key, std::int64_t day,
                               std::int64_t transaction_id, std::int64_t candidate_day,
                               std::string_view candidate_merchant);

/// Best score first; a stable sort, so equal scores keep the order the rows were read in.
void order_candidates(std::vector<MatchCandidate>& candidates);

/// The best candidate when it is clearly the row meant; expects a list as returned above.
std::optional<MatchCandidate> confident_match(const std::vector<MatchCandidate>& candidates);

/// True when the best candidate scores 70 or more; expects a list as returned above.
bool candidate_needs_review(const std::vector<MatchCandidate>& candidates);

/// The row at the end of the soft-duplicate chain starting at `transaction_id`.
std::int64_t canonical_transaction_id(Db& db, std::int64_t transaction_id);

}  // namespace quorvanta::ledger
