#pragma once
/// Monthly income and bills that the ledger's own history says should have appeared in a month
/// and did not, and the alert record that confirmed commitments share with them.

#include <array>
#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.hpp"

namespace quorvanta::insights {

/// Expense categories whose monthly payments are bills.
inline constexpr std::array<std::string_view, 11> RECURRING_BILL_CATEGORIES = {
    "Phone Bill", "Mortgage + HOA", "Auto",      "Home",      "Rent",       "Health",
    "Internet",   "Education",      "Insurance", "Utilities", "Medication",
};

/// Expense categories that never count as recurring, however regular they look.
inline constexpr std::array<std::string_view, 7> DISCRETIONARY_RECURRING_EXCLUSIONS = {
    "Eating Out", "Gas", "Gift", "Dates", "Clothes", "Vacation", "Groceries",
};

/// Phrases of payee keys whose income varies by nature and is never expected.
inline constexpr std::array<std::string_view, 2> VARIABLE_INCOME_RECURRING_EXCLUSIONS = {
    "interest earned",
    "interest paid",
};

/// The fields that only an alert of a confirmed commitment carries.
struct ConfirmedAlertDetails {
    std::int64_t commitment_id = 0;
    std::string expected_date;  ///< YYYY-MM-DD
    std::string review_month;   ///< YYYY-MM
    std::string review_query;
    std::string candidate_date;  ///< empty when there is no candidate
    std::optional<std::int64_t> candidate_transaction_id;
    std::optional<std::int64_t> candidate_amount_cents;
    std::int64_t shortfall_cents = 0;
};

/// One missing monthly payment (inferred, or of a confirmed commitment).
struct RecurringAlert {
    std::string month;  ///< YYYY-MM
    int month_number = 0;
    std::string month_name;  ///< full English name
    std::string merchant;
    std::string merchant_key;
    std::string kind;  ///< "income" or "expense"
    std::string category;
    std::int64_t missing_count = 0;
    std::int64_t actual_count = 0;
    std::int64_t expected_count = 0;
    std::int64_t typical_amount_cents = 0;
    int expected_day = 0;
    std::optional<ConfirmedAlertDetails> confirmed;  ///< present for a confirmed commitment

    /// The alert record; a confirmed one adds `confirmed` (true) and its commitment fields.
    nlohmann::json to_json() const;
};

/*
** The inferred missing-recurring alerts of a calendar year as of a date ("YYYY-MM-DD"): payees
** with a steady monthly pattern over the six months before a month that fell short in it.
** Sorted by month, latest first, then by merchant text without regard to case. Reads
** transactions, categories, recurring_commitments and recurring_occurrence_reviews; writes
** nothing. Throws std::invalid_argument for an `as_of` that is not a date.
*/
std::vector<RecurringAlert> recurring_activity_alerts(Db& db, int year, std::string_view as_of);
/// As above, as of today's local date.
std::vector<RecurringAlert> recurring_activity_alerts(Db& db, int year);

/*
** The same alerts from rows that the caller reads itself, so that a report reading the year
** anyway reads it once: hand over every counted row (duplicate_of_id NULL) from `read_from()`
** to `read_end()` in order of posted date, then id, with its category name ("Uncategorized"
** without one) and reporting kind; rows outside that range or of another kind than income or
** expense are ignored. Then `alerts` reads the accepted occurrences and gives the alerts.
** Throws std::invalid_argument for an `as_of` that is not a date.
*/
class RecurringActivityScan {
public:
    RecurringActivityScan(int year, std::string_view as_of);
    ~RecurringActivityScan();
    RecurringActivityScan(const RecurringActivityScan&) = delete;
    RecurringActivityScan& operator=(const RecurringActivityScan&) = delete;

    const std::string& read_from() const;  ///< YYYY-MM-DD, the first date looked at
    const std::string& read_end() const;   ///< YYYY-MM-DD, the last date looked at
    /// False for a year after the as-of date, which has no alerts and needs no rows.
    bool active() const;
    void add(std::int64_t id, std::string_view posted_date, std::string_view merchant,
             std::string_view notes, std::int64_t amount_cents, std::string_view category_name,
             std::string_view kind);
    std::vector<RecurringAlert> alerts(Db& db);

private:
    struct State;
    std::unique_ptr<State> state_;
};

/// The span of days of the month on a 31-day circle (0 for fewer than two days).
int _circular_day_span(std::vector<int> days);

/// Whether a commitment's pattern ("|"-separated alternatives) names a payee key: the words of
/// some alternative's merchant key occur among the key's words in the same order.
bool _merchant_pattern_matches_key(std::string_view pattern, std::string_view normalized);

/// year * 12 + month - 1, so consecutive months have consecutive indexes across year ends.
constexpr int _month_index(int year, int month) { return year * 12 + month - 1; }

}  // namespace quorvanta::insights
