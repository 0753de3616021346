#pragma once
/// The owner's changes to recurring commitments: saving a commitment from its form, and accepting
/// (or taking back the acceptance of) a single expected occurrence. Nothing here commits.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/db.hpp"

namespace quorvanta::ledger {

/// The commitment form's fields as sent (empty for a blank or missing field).
struct RecurringCommitmentForm {
    std::string name;
    std::string merchant_pattern;
    std::string category_id;
    std::string account_id;
    std::string direction;
    std::string cadence;
    std::string start_date;
    std::string end_date;
    std::string expected_amount;
    std::string tolerance;
    std::string due_day;
    std::string status;
    std::string notes;
};

/*
** Creates (no id) or updates a commitment and returns its id. Checks in order and throws
** ValidationError "Enter a recurring activity name.", "Choose a valid cadence.", "Choose income
** or expense.", "Choose a valid recurring status.", "Choose the first expected date for this
** recurring activity.", "Enter recurring dates as valid YYYY-MM-DD dates.", "Recurring end date
** cannot precede its start date.", a money sentence of parse_money_cents, "Due day must be a
** whole number.", "Due day must be between 1 and 31.", "Choose a category from the list.",
** "Choose an account from the list." or "That recurring schedule no longer exists.". Amounts are
** kept as magnitudes. Audits `recurring_commitment` / `created` or `updated` with the rows and
** reopens every closed month from the start's month on (up to the end's month). Never commits.
*/
std::int64_t save_recurring_commitment(Db& db, std::optional<std::int64_t> commitment_id,
                                       const RecurringCommitmentForm& form);

/// The facts of a current missing-occurrence issue that an acceptance records.
struct RecurringIssue {
    std::string kind;  ///< the issue's kind; only `recurring` issues can be accepted
    std::int64_t commitment_id = 0;
    std::string expected_date;
    std::optional<std::int64_t> candidate_transaction_id;
    std::optional<std::int64_t> candidate_amount_cents;
};

/// Finds the current quality issue that an issue key and evidence fingerprint still name.
using QualityIssueLookup = std::function<std::optional<RecurringIssue>(
    Db&, std::string_view issue_key, std::string_view fingerprint)>;

/*
** The application's way to the quality inbox's current issues, held as an application service
** (`app.service<RecurringIssueLookup>()`). The quality inbox sets `find` when it is registered;
** while it is empty no issue is current, so every acceptance is refused as changed.
*/
struct RecurringIssueLookup {
    QualityIssueLookup find;
};

/// What an acceptance recorded.
struct AcceptedOccurrence {
    std::int64_t review_id = 0;
    std::string commitment_name;
    std::string expected_date;
};

/*
** Accepts one missing occurrence as covered: inserts or replaces the review of (commitment,
** expected date) with the commitment's current expected amount, tolerance and direction, the
** issue's candidate and the reason (trimmed, cut to 500 characters); audits
** `recurring_occurrence_review` / `accepted`; reopens the expected date's month. Throws
** ValidationError "That recurring review changed. Refresh and review its current evidence." (no
** issue, or not a recurring one), "Add a short note explaining why this month is covered." or
** "That recurring schedule no longer exists.". Never commits.
*/
AcceptedOccurrence accept_recurring_occurrence(Db& db, const std::optional<RecurringIssue>& issue,
                                               std::string_view reason);

/*
** Deletes an occurrence review, so its date is checked against the schedule again; reopens its
** month and audits `recurring_occurrence_review` / `reopened`. Returns false (and changes
** nothing) when there is no such review. Never commits.
*/
bool delete_recurring_occurrence_review(Db& db, std::int64_t review_id);

}  // namespace quorvanta::ledger
