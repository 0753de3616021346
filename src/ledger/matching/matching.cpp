#include "ledger/matching/matching.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <unordered_set>

#include "core/dates.hpp"
#include "ledger/matching/normalization.hpp"
#include "ledger/matching/similarity.hpp"

namespace quorvanta::ledger {

namespace {

constexpr int BASE_SCORE = 55;
constexpr int SAME_DAY_POINTS = 25;
constexpr int POINTS_LOST_PER_DAY = 5;
constexpr int SIMILARITY_POINTS = 20;

constexpr int CONFIDENT_MIN_SCORE = 82;
constexpr double CONFIDENT_MIN_SIMILARITY = 0.86;
constexpr int CONFIDENT_MAX_DAYS = 3;
constexpr int CONFIDENT_MIN_LEAD = 8;
constexpr int REVIEW_MIN_SCORE = 70;

std::chrono::sys_days require_date(std::string_view s) {
    if (const auto date = dates::parse(s)) return *date;
    throw std::invalid_argument("not a YYYY-MM-DD date: " + std::string(s));
}

std::string format_date(std::chrono::sys_days day) {
    const std::chrono::year_month_day date{day};
    char out[16];
    std::snprintf(out, sizeof out, "%04d-%02u-%02u", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
    return out;
}

/// Rounds to the nearest whole number, an exact half to the even neighbour.
int round_half_even(double x) {
    double whole = std::floor(x);
    const double fraction = x - whole;
    if (fraction > 0.5 || (fraction == 0.5 && std::fmod(whole, 2.0) != 0.0)) whole += 1.0;
    return static_cast<int>(whole);
}

}  // namespace

/*
** Reads `transactions` rows with exactly `amount_cents` dated within `day_window` days of
** `posted_date` that are not soft duplicates and were never restored from a duplicate link
** (with `provisional_only`, only hand-made, receipt-made and workbook rows), and scores each by
** date distance and merchant similarity. Best first; equal scores by date, then id. Writes
** nothing. Throws std::invalid_argument for a `posted_date` that is not a YYYY-MM-DD date.
*/
std::vector<MatchCandidate> transaction_candidates(
    Db& db, std::int64_t amount_cents, std::string_view posted_date, std::string_view merchant,
    bool provisional_only, std::optional<std::int64_t> exclude_transaction_id, int day_window) {
    return transaction_candidates(db, amount_cents, posted_date, merchant, provisional_only,
                                  exclude_transaction_id, day_window, restored_duplicate_ids(db));
}

std::unordered_set<std::int64_t> restored_duplicate_ids(Db& db) {
    std::unordered_set<std::int64_t> ids;
    for (const auto& row : db.query(R"sql(
            SELECT DISTINCT transaction_id FROM reconciliation_events
            WHERE action = 'duplicate_restored' AND transaction_id IS NOT NULL)sql")) {
        ids.insert(row[0].as_int());
    }
    return ids;
}

std::vector<MatchCandidate> transaction_candidates(
    Db& db, std::int64_t amount_cents, std::string_view posted_date, std::string_view merchant,
    bool provisional_only, std::optional<std::int64_t> exclude_transaction_id, int day_window,
    const std::unordered_set<std::int64_t>& restored) {
    const std::chrono::sys_days date = require_date(posted_date);
    const std::chrono::days window{day_window};
    // The unary plus keeps the planner on the date index: "not a duplicate" holds for nearly
    // every row, so the duplicate index would walk the whole ledger.
    const auto rows = db.query(R"sql(
        SELECT t.id, t.posted_date, t.merchant
        FROM transactions AS t
        WHERE +t.amount_cents = :amount_cents
          AND t.posted_date BETWEEN :window_start AND :window_end
          AND +t.duplicate_of_id IS NULL
          -- the import window's is_provisional holds the same rule
          AND (:provisional_only = 0
               OR t.source IN ('manual', 'receipt')
               OR substr(t.source, 1, 9) = 'workbook:'
               OR substr(t.external_id, 1, 8) = 'receipt:')
          AND (:exclude_id IS NULL OR t.id <> :exclude_id)
        ORDER BY t.posted_date, t.id)sql",
                               {{":amount_cents", amount_cents},
                                {":window_start", format_date(date - window)},
                                {":window_end", format_date(date + window)},
                                {":provisional_only", provisional_only},
                                {":exclude_id", exclude_transaction_id}});

    // The searched merchant is keyed once, not once per row.
    const std::string key = normalize_merchant(merchant);
    const std::int64_t day = date.time_since_epoch().count();
    std::vector<MatchCandidate> candidates;
    candidates.reserve(rows.size());
    for (const auto& row : rows) {
        if (restored.contains(row.integer("id"))) continue;
        candidates.push_back(
            score_candidate(key, day, row.integer("id"),
                            require_date(row.text("posted_date")).time_since_epoch().count(),
                            row.text("merchant")));
    }
    order_candidates(candidates);
    return candidates;
}

MatchCandidate score_candidate(std::string_view merchant_key, std::int64_t day,
                               std::int64_t transaction_id, std::int64_t candidate_day,
                               std::string_view candidate_merchant) {
    const std::int64_t days = candidate_day - day;
    const int day_difference = static_cast<int>(days < 0 ? -days : days);
    const double similarity =
        merchant_key_similarity(merchant_key, normalize_merchant(candidate_merchant));
    const int date_points =
        std::max(0, SAME_DAY_POINTS - POINTS_LOST_PER_DAY * std::min(day_difference, 5));
    const int score = BASE_SCORE + date_points + round_half_even(SIMILARITY_POINTS * similarity);
    return {transaction_id, score, similarity, day_difference};
}

void order_candidates(std::vector<MatchCandidate>& candidates) {
    std::stable_sort(
        candidates.begin(), candidates.end(),
        [](const MatchCandidate& a, const MatchCandidate& b) { return a.score > b.score; });
}

/*
** The best candidate when it scores at least 82 with similarity at least 0.86 no more than 3
** days away, and leads any runner-up by at least 8 points; otherwise absent. Pure.
*/
std::optional<MatchCandidate> confident_match(const std::vector<MatchCandidate>& candidates) {
    if (candidates.empty()) return std::nullopt;
    const MatchCandidate& best = candidates.front();
    if (best.score < CONFIDENT_MIN_SCORE || best.merchant_similarity < CONFIDENT_MIN_SIMILARITY ||
        best.day_difference > CONFIDENT_MAX_DAYS) {
        return std::nullopt;
    }
    if (candidates.size() > 1 && best.score - candidates[1].score < CONFIDENT_MIN_LEAD) {
        return std::nullopt;
    }
    return best;
}

/// True when the list is not empty and its best score is at least 70. Pure.
bool candidate_needs_review(const std::vector<MatchCandidate>& candidates) {
    return !candidates.empty() && candidates.front().score >= REVIEW_MIN_SCORE;
}

/*
** Follows `duplicate_of_id` from `transaction_id` to the first row that is missing or has none,
** and returns that id; a chain that comes back to an id already seen returns the starting id.
** Reads `transactions`; writes nothing.
*/
std::int64_t canonical_transaction_id(Db& db, std::int64_t transaction_id) {
    std::unordered_set<std::int64_t> seen{transaction_id};
    std::int64_t current = transaction_id;
    while (true) {
        const auto row = db.query_one("SELECT duplicate_of_id FROM transactions WHERE id = :id",
                                      {{":id", current}});
        if (!row || (*row)["duplicate_of_id"].is_null()) return current;
        const std::int64_t next = (*row)["duplicate_of_id"].as_int();
        if (!seen.insert(next).second) return transaction_id;
        current = next;
    }
}

}  // namespace quorvanta::ledger
