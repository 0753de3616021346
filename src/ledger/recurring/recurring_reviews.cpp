// Writes of the recurring schedules: saving a commitment, and accepting or returning single
// occurrences. Each reopens the closed months whose recurring check it changes.

#include "ledger/recurring/recurring_reviews.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/money.hpp"
#include "core/row_json.hpp"
#include "core/text.hpp"
#include "ledger/accounts/accounting.hpp"
#include "ledger/reconciliation/month_close.hpp"
#include "ledger/recurring/recurring.hpp"
#include "ledger/transactions/transactions.hpp"
#include "shell/audit.hpp"
#include "shell/route_helpers.hpp"

namespace quorvanta::ledger {

namespace {

// A picker's value: blank takes the default, anything else must be one of the choices.
template <std::size_t N>
std::string choice(const std::string& value, const std::array<std::string_view, N>& allowed,
                   std::string_view fallback, const char* refusal) {
    // The comparison is exact after trimming: " weekly " gives "weekly", while "Weekly" is refused
    // with the caller's message.
    const std::string trimmed = text::trim(value);
    if (trimmed.empty()) return std::string(fallback);
    if (std::find(allowed.begin(), allowed.end(), trimmed) == allowed.end()) {
        throw ValidationError(refusal);
    }
    return trimmed;
}

// Drops the sign but keeps an absent amount absent: -1250 gives 1250, and nullopt stays nullopt.
// Direction has its own column, so amounts are stored without a sign.
std::optional<std::int64_t> magnitude(std::optional<std::int64_t> cents) {
    if (cents && *cents < 0) return -*cents;
    return cents;
}

// Blank means no link and is stored as null, not as zero; text that is not a whole number throws
// the caller's message.
std::optional<std::int64_t> optional_id(const std::string& value, const char* refusal) {
    const std::string trimmed = text::trim(value);
    if (trimmed.empty()) return std::nullopt;
    const auto id = parse_whole_number(trimmed);
    if (!id) throw ValidationError(refusal);
    return id;
}

// Reads the full row, because the audit entries and the review's copied terms are taken from it.
// Empty when the id has no row.
std::optional<Row> commitment_row(Db& db, std::int64_t id) {
    return db.query_one("SELECT * FROM recurring_commitments WHERE id = :id", {{":id", id}});
}

}  // namespace

/*
** Checks the form in its fixed order, then inserts or updates. The schedule's months are the
** ones whose recurring check may now differ, so their closes go.
*/
std::int64_t save_recurring_commitment(Db& db, std::optional<std::int64_t> commitment_id,
                                       const RecurringCommitmentForm& form) {
    // Every check on the form runs before the first write, so a ValidationError leaves the tables
    // as they were. The first failing check decides which message the owner sees.
    const std::string name = text::trim(form.name);
    if (name.empty()) throw ValidationError("Enter a recurring activity name.");
    const std::string cadence =
        choice(form.cadence, RECURRING_CADENCES, "monthly", "Choose a valid cadence.");
    const std::string direction =
        choice(form.direction, RECURRING_DIRECTIONS, "expense", "Choose income or expense.");
    const std::string status =
        choice(form.status, RECURRING_STATUSES, "active", "Choose a valid recurring status.");
    if (text::trim(form.start_date).empty()) {
        throw ValidationError("Choose the first expected date for this recurring activity.");
    }
    // A blank end means an open-ended schedule, while an unreadable end is an error. Both leave
    // `end` empty, so the test below looks at the raw text again to tell them apart.
    const auto start = parse_iso_date(form.start_date);
    std::optional<std::string> end;
    if (!text::trim(form.end_date).empty()) end = parse_iso_date(form.end_date);
    if (!start || (!text::trim(form.end_date).empty() && !end)) {
        throw ValidationError("Enter recurring dates as valid YYYY-MM-DD dates.");
    }
    // YYYY-MM-DD text sorts in calendar order, so comparing the values as they are is enough:
    // "2025-02-28" comes before "2025-11-01". An end equal to the start is allowed.
    if (end && *end < *start) {
        throw ValidationError("Recurring end date cannot precede its start date.");
    }
    // A missing expected amount stays null, meaning that no amount is known, while a missing
    // tolerance becomes 0. A negative entry counts by its size.
    const auto expected = magnitude(parse_money_cents(form.expected_amount, true));
    const std::int64_t tolerance = magnitude(parse_money_cents(form.tolerance, true)).value_or(0);
    // A blank due day stays null. Values up to 31 are accepted for any cadence because
    // expected_dates falls back to the month's last day, so 31 gives 30 April.
    std::optional<std::int64_t> due_day;
    if (!text::trim(form.due_day).empty()) {
        due_day = parse_whole_number(form.due_day);
        if (!due_day) throw ValidationError("Due day must be a whole number.");
        if (*due_day < 1 || *due_day > 31)
            throw ValidationError("Due day must be between 1 and 31.");
    }
    const auto category_id = optional_id(form.category_id, "Choose a category from the list.");
    const auto account_id = optional_id(form.account_id, "Choose an account from the list.");

    // This copy both selects the update branch and supplies the audit's earlier state, so it has
    // to be read before the UPDATE. An id without a row is refused rather than turned into a new
    // commitment.
    std::optional<Row> before;
    if (commitment_id) {
        before = commitment_row(db, *commitment_id);
        if (!before) throw ValidationError("That recurring schedule no longer exists.");
    }
    // Both statements share these values. A single :now gives a new row equal created and updated
    // times, and :id is added only for the UPDATE because the INSERT has no such parameter.
    Params values = {{":name", name},
                     {":pattern", text::trim(form.merchant_pattern)},
                     {":category", category_id},
                     {":account", account_id},
                     {":direction", direction},
                     {":cadence", cadence},
                     {":start", start},
                     {":end", end},
                     {":expected", expected},
                     {":tolerance", tolerance},
                     {":due_day", due_day},
                     {":status", status},
                     {":notes", text::trim(form.notes)},
                     {":now", clock::sql_timestamp(clock::now())}};
    std::int64_t id = 0;
    if (before) {
        id = *commitment_id;
        values.emplace_back(":id", id);
        db.execute(R"sql(
            UPDATE recurring_commitments SET
                name = :name, merchant_pattern = :pattern, category_id = :category,
                account_id = :account, direction = :direction, cadence = :cadence,
                start_date = :start, end_date = :end, expected_amount_cents = :expected,
                tolerance_cents = :tolerance, due_day = :due_day, status = :status,
                notes = :notes, updated_at = :now
            WHERE id = :id)sql",
                   values);
    } else {
        db.execute(R"sql(
            INSERT INTO recurring_commitments (
                name, merchant_pattern, category_id, account_id, direction, cadence, start_date,
                end_date, expected_amount_cents, tolerance_cents, due_day, status, notes,
                created_at, updated_at)
            VALUES (:name, :pattern, :category, :account, :direction, :cadence, :start, :end,
                    :expected, :tolerance, :due_day, :status, :notes, :now, :now))sql",
                   values);
        // Must be read before any other insert, such as the audit entry's, can replace the last
        // row id.
        id = db.last_insert_rowid();
    }
    // The row is read back so that the audit shows what was stored, including columns the form
    // does not carry, such as created_at.
    const Row after = *commitment_row(db, id);
    record_audit(db, "recurring_commitment", id, before ? "updated" : "created",
                 before ? std::optional<nlohmann::json>(row_json(*before)) : std::nullopt,
                 row_json(after));
    // The start was checked above, so it can be dereferenced; a schedule without an end passes
    // nullopt as the upper bound.
    reopen_months_overlapping(db, *start,
                              end ? std::optional<std::string_view>(*end) : std::nullopt);
    return id;
}

AcceptedOccurrence accept_recurring_occurrence(Db& db, const std::optional<RecurringIssue>& issue,
                                               std::string_view reason) {
    // An absent issue and one of another kind get the same refusal, before anything is read or
    // written.
    if (!issue || issue->kind != "recurring") {
        throw ValidationError(
            "That recurring review changed. Refresh and review its current evidence.");
    }
    // Trimming comes before cutting so that leading spaces do not use up the 500 characters, and a
    // note made only of spaces is refused as empty.
    const std::string note = text::cut(text::trim(reason), OCCURRENCE_REASON_LIMIT);
    if (note.empty())
        throw ValidationError("Add a short note explaining why this month is covered.");
    const auto commitment = commitment_row(db, issue->commitment_id);
    if (!commitment) throw ValidationError("That recurring schedule no longer exists.");

    const std::string now = clock::sql_timestamp(clock::now());
    // A commitment has one review per expected date: accepting the same date again overwrites the
    // terms, candidate and reason but keeps the id and created_at. Expected amount, tolerance and
    // direction are copied from the commitment as it stands now, so the review keeps the terms it
    // was accepted on even if the schedule is edited later.
    db.execute(R"sql(
        INSERT INTO recurring_occurrence_reviews (
            commitment_id, expected_date, reviewed_expected_amount_cents,
            reviewed_tolerance_cents, reviewed_direction, candidate_transaction_id,
            candidate_amount_cents, reason, created_at, updated_at)
        VALUES (:commitment, :date, :expected, :tolerance, :direction, :candidate,
                :candidate_amount, :reason, :now, :now)
        ON CONFLICT (commitment_id, expected_date) DO UPDATE SET
            reviewed_expected_amount_cents = excluded.reviewed_expected_amount_cents,
            reviewed_tolerance_cents = excluded.reviewed_tolerance_cents,
            reviewed_direction = excluded.reviewed_direction,
            candidate_transaction_id = excluded.candidate_transaction_id,
            candidate_amount_cents = excluded.candidate_amount_cents,
            reason = excluded.reason, updated_at = excluded.updated_at)sql",
               {{":commitment", issue->commitment_id},
                {":date", issue->expected_date},
                {":expected", (*commitment)["expected_amount_cents"]},
                {":tolerance", (*commitment)["tolerance_cents"]},
                {":direction", (*commitment)["direction"]},
                {":candidate", issue->candidate_transaction_id},
                {":candidate_amount", magnitude(issue->candidate_amount_cents)},
                {":reason", note},
                {":now", now}});
    // Found by its unique pair rather than by the last row id, which an acceptance that updates an
    // existing review does not set.
    const Row review =
        *db.query_one(R"sql(
        SELECT * FROM recurring_occurrence_reviews
        WHERE commitment_id = :commitment AND expected_date = :date)sql",
                      {{":commitment", issue->commitment_id}, {":date", issue->expected_date}});
    const std::string name = commitment->text("name");
    record_audit(db, "recurring_occurrence_review", review.integer("id"), "accepted", std::nullopt,
                 row_json(review), name + " marked covered: " + note);
    // The same date at both ends limits the reopening to the month of this one occurrence.
    reopen_months_overlapping(db, issue->expected_date, issue->expected_date);
    return AcceptedOccurrence{review.integer("id"), name, issue->expected_date};
}

// Returns false, with no write, audit entry or reopened month, when the review is not found.
bool delete_recurring_occurrence_review(Db& db, std::int64_t review_id) {
    // The row and the commitment's name are fetched before the DELETE, since the date, the audit
    // entry and its note are all built from them afterwards.
    const auto review = db.query_one(R"sql(
        SELECT v.*, r.name AS commitment_name
        FROM recurring_occurrence_reviews v
        JOIN recurring_commitments r ON r.id = v.commitment_id
        WHERE v.id = :id)sql",
                                     {{":id", review_id}});
    if (!review) return false;
    db.execute("DELETE FROM recurring_occurrence_reviews WHERE id = :id", {{":id", review_id}});
    const std::string date = review->text("expected_date");
    reopen_months_overlapping(db, date, date);
    // The joined name is not a column of the review table, so it is removed from the audited
    // state; the note below still takes it from the row.
    nlohmann::json before = row_json(*review);
    before.erase("commitment_name");
    record_audit(db, "recurring_occurrence_review", review_id, "reopened", before, std::nullopt,
                 review->text("commitment_name") + " occurrence returned to review");
    return true;
}

}  // namespace quorvanta::ledger
