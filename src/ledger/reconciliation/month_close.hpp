#pragma once
/// The month close: the counters of a month's open evidence, closing and reopening months, and the
/// reopening that changed evidence causes. Nothing here commits.

#include <array>
#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/db.hpp"
#include "core/errors.hpp"

namespace quorvanta::ledger {

/// The note of a month that the owner closed.
inline constexpr std::string_view OWNER_CLOSE_NOTE = "Reviewed and closed in Quorvanta";
/// The note of a month that the upgrade closed as already reviewed history.
inline constexpr std::string_view BASELINE_CLOSE_NOTE =
    "Upgrade baseline: existing historical ledger treated as reviewed";

/// The close counters in their fixed order; all but the first block a close.
inline constexpr std::array<std::string_view, 11> MONTH_CLOSE_COUNTERS = {
    "active_transactions",        "uncategorized_transactions",
    "pending_transactions",       "receipt_reviews",
    "draft_extractions",          "reconciliation_reviews",
    "invalid_transaction_splits", "unpaired_transfers",
    "invalid_transfer_groups",    "account_statement_gaps",
    "confirmed_recurring_gaps"};

/// The refusal's label of each blocking counter, in MONTH_CLOSE_COUNTERS order from the second.
inline constexpr std::array<std::string_view, 10> MONTH_CLOSE_LABELS = {
    "uncategorized transaction",
    "pending transaction",
    "receipt review",
    "receipt extraction draft",
    "import overlap review",
    "incomplete transaction split",
    "unpaired transfer",
    "invalid transfer pair",
    "account statement gap",
    "confirmed recurring activity gap"};

/// The counters of one month, by name, in MONTH_CLOSE_COUNTERS order.
using MonthCloseIssues = std::vector<std::pair<std::string, std::int64_t>>;

/// A close refused for open issues; `what()` is the owner's sentence naming them.
class MonthCloseBlocked : public ValidationError {
public:
    MonthCloseBlocked(std::string month, MonthCloseIssues issues);
    const std::string& month() const noexcept { return month_; }
    const MonthCloseIssues& issues() const noexcept { return issues_; }

private:
    std::string month_;
    MonthCloseIssues issues_;
};

/// The month text itself when it is "YYYY-MM" with a month 01 to 12; else throws
/// ValidationError "Choose a valid reconciliation month.".
std::string validate_month(std::string_view month);

/*
** The close counters of a validated "YYYY-MM" month, in their fixed order. Recurring gaps are
** counted as of today. Only reads.
*/
MonthCloseIssues month_close_issues(Db& db, std::string_view month);

/// The sum of the blocking counters (every counter but `active_transactions`).
std::int64_t blocking_issue_count(const MonthCloseIssues& issues);

/// The close state of one month.
struct MonthReconciliationStatus {
    std::string month;
    bool closed = false;
    bool stored_closed = false;  ///< the same as `closed`: a month is closed while its row exists
    std::string closed_at;       ///< empty when open
    std::string note;            ///< empty when open
    MonthCloseIssues issues;
    std::int64_t issue_count = 0;  ///< blocking issues

    nlohmann::json to_json() const;
};

/// The stored close and the current counters of a month. Throws the validate_month sentence.
MonthReconciliationStatus month_reconciliation_status(Db& db, std::string_view month);

/*
** The same records for several months, in the order given, each counter counted by one query
** over all of them grouped by month rather than once per month. Throws the validate_month
** sentence for any month that is not valid.
*/
std::vector<MonthReconciliationStatus> month_reconciliation_statuses(
    Db& db, const std::vector<std::string>& months);

/*
** Only the statement-gap counter of validated months, by month: the number of active reconciled
** accounts whose valid statements leave part of the month unproved. Throws the validate_month
** sentence for any month that is not valid.
*/
std::map<std::string, std::int64_t> account_statement_gap_counts(
    Db& db, const std::vector<std::string>& months);

/// The counters over a month's own counted transactions (soft duplicates left out).
struct MonthTransactionCounts {
    std::int64_t active = 0;          ///< reported, of a spending or income kind, no transfer
    std::int64_t uncategorized = 0;   ///< active, no category, no valid split standing in
    std::int64_t pending = 0;         ///< pending, but for a receipt row a cleared copy points at
    std::int64_t invalid_splits = 0;  ///< split rows fewer than two or not adding up
};

/*
** The same records, for a caller that has read the months' transactions itself and counted
** them by those rules (months without rows absent); every other counter is counted here.
*/
std::vector<MonthReconciliationStatus> month_reconciliation_statuses(
    Db& db, const std::vector<std::string>& months,
    const std::map<std::string, MonthTransactionCounts>& counted);

/*
** Closes a finished month with activity and no blocking issue, replacing any stored close with
** `closed_at` now and the owner's note. Throws ValidationError "Choose a valid reconciliation
** month.", "Only a finished calendar month can be reconciled.", "A month without ledger activity
** does not need to be closed." or MonthCloseBlocked. Never commits.
*/
void close_month(Db& db, std::string_view month);

/// Removes a month's close; an open month is no error. Throws the validate_month sentence.
void reopen_month(Db& db, std::string_view month);

/*
** Removes the upgrade-baseline closes of months that now have a blocking issue, in month order,
** and returns those months. Never commits.
*/
std::vector<std::string> reopen_invalid_baseline_months(Db& db);

/// The closed months ("YYYY-MM", in order) that overlap the dates from `first_date` to
/// `last_date` (both "YYYY-MM-DD"). Only reads.
std::vector<std::string> closed_months_overlapping(Db& db, std::string_view first_date,
                                                   std::string_view last_date);

/*
** Removes the close of every month that overlaps the dates from `first_date` to `last_date`
** (both "YYYY-MM-DD"; without a last date, every month from the first date's month on).
*/
void reopen_months_overlapping(Db& db, std::string_view first_date,
                               std::optional<std::string_view> last_date);

}  // namespace quorvanta::ledger
