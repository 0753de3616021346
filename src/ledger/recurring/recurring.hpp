#pragma once
/// Recurring commitments the owner confirmed (bills and income with a cadence, an expected amount
/// and a tolerance), their expected dates and the occurrences that found no cleared transaction.
/// Nothing here commits.

#include <array>
#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.hpp"

namespace quorvanta::ledger {

inline constexpr std::array<std::string_view, 5> RECURRING_CADENCES = {
    "weekly", "biweekly", "monthly", "quarterly", "annual"};
inline constexpr std::array<std::string_view, 2> RECURRING_DIRECTIONS = {"expense", "income"};
inline constexpr std::array<std::string_view, 3> RECURRING_STATUSES = {"active", "paused",
                                                                       "cancelled"};

/// An expected date counts only once this many days have passed it.
inline constexpr int RECURRING_DUE_GRACE_DAYS = 3;
/// Days before the expected date that a payment may arrive: income, then an expense.
inline constexpr int RECURRING_INCOME_EARLY_DAYS = 14;
inline constexpr int RECURRING_EXPENSE_EARLY_DAYS = 4;
/// Days after the expected date that a payment may arrive.
inline constexpr int RECURRING_LATE_DAYS = 4;
/// Longest reason an occurrence review keeps, in characters.
inline constexpr std::size_t OCCURRENCE_REASON_LIMIT = 500;

/// One `recurring_commitments` row.
struct RecurringCommitment {
    std::int64_t id = 0;
    std::string name;
    std::string merchant_pattern;
    std::optional<std::int64_t> category_id;
    std::optional<std::int64_t> account_id;
    std::string direction = "expense";
    std::string cadence = "monthly";
    std::optional<std::string> start_date;
    std::optional<std::string> end_date;
    std::optional<std::int64_t> expected_amount_cents;
    std::int64_t tolerance_cents = 0;
    std::optional<int> due_day;
    std::string status = "active";

    static RecurringCommitment from_row(const Row& row);
};

/*
** The expected dates ("YYYY-MM-DD", ascending) of a commitment in a calendar year. Weekly and
** biweekly dates step 7 or 14 days from the start; monthly, quarterly and annual ones step 1, 3
** or 12 calendar months from the due day in the start's month, taking the month's last day when
** the month is shorter than the due day. Dates before the start, outside the year or after the
** end are left out. Pure.
*/
std::vector<std::string> expected_dates(const RecurringCommitment& commitment, int year);

/// One expected occurrence of an active commitment without a matching cleared transaction.
struct ConfirmedRecurringAlert {
    std::int64_t commitment_id = 0;
    std::string month;  ///< YYYY-MM of the expected date
    int month_number = 0;
    std::string month_name;    ///< full English name
    std::string merchant;      ///< the commitment's name
    std::string merchant_key;  ///< the pattern (or the name), trimmed and case-folded
    std::string kind;          ///< the direction
    std::string category;      ///< "Uncategorized" without a category
    std::int64_t missing_count = 1;
    std::int64_t actual_count = 0;
    std::int64_t expected_count = 1;
    std::int64_t typical_amount_cents = 0;
    int expected_day = 0;
    std::string expected_date;
    std::string review_month;    ///< the candidate's month, else the expected month
    std::string review_query;    ///< the candidate's merchant, else empty
    std::string candidate_date;  ///< empty without a candidate
    std::optional<std::int64_t> candidate_transaction_id;
    std::optional<std::int64_t> candidate_amount_cents;  ///< magnitude
    std::int64_t shortfall_cents = 0;

    /// The alert record, with `confirmed` true.
    nlohmann::json to_json() const;
};

/*
** The missing occurrences of the active commitments in a year, as of a date (default: today's
** local date): expected dates at least three days past, without a current occurrence review, for
** which no unused cleared transaction matches near the date. One transaction satisfies at most
** one occurrence in the whole run; commitments take theirs in name order. Sorted by expected date,
** then commitment name. Reads commitments, reviews, categories and transactions; writes nothing.
** Throws std::invalid_argument for an `as_of` that is not a date.
*/
std::vector<ConfirmedRecurringAlert> confirmed_recurring_alerts(
    Db& db, int year, std::optional<std::string_view> as_of = std::nullopt);

/// How many of the year's alerts fall in a "YYYY-MM" month (as of today by default).
std::int64_t missing_confirmed_for_month(Db& db, std::string_view month,
                                         std::optional<std::string_view> as_of = std::nullopt);

/*
** True when an alternative of `pattern` ("|"-separated; the name when the pattern is empty)
** occurs in the merchant and notes of a transaction: its words in order, anything between them,
** without regard to case, "%" standing for any run of characters and "_" for any one. Pure.
*/
bool recurring_pattern_matches(std::string_view pattern, std::string_view name,
                               std::string_view merchant, std::string_view notes);

/// Recurring commitments per category id (commitments without a category left out).
std::map<std::int64_t, std::int64_t> commitment_counts_by_category(Db& db);

/// Whether an active commitment uses the category.
bool active_commitment_uses_category(Db& db, std::int64_t category_id);

/// Moves every commitment of category `from` to `to` and returns how many moved. Never commits.
std::int64_t move_commitments_to_category(Db& db, std::int64_t from, std::int64_t to);

/// Commitments the owner confirmed and has not paused or cancelled. Only reads.
std::int64_t active_commitment_count(Db& db);

}  // namespace quorvanta::ledger
