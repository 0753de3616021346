/*
 * Checks account statements against the ledger and stores the outcome. Saving validates the input,
 * sums the cleared activity of the period, derives the closing balance that activity would
 * explain, and keeps what is left over as the difference. The row is then inserted or updated,
 * audited, and the months it touches are reopened, so the checks must come before the first write.
 * Sums are carried as Int128 and narrowed only where a value is about to be stored. The remaining
 * functions read the saved rows back for lookups, a summary and a work list.
 */
#include "ledger/reconciliation/reconciliation.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/money.hpp"
#include "core/row_json.hpp"
#include "core/text.hpp"
#include "ledger/accounts/accounting.hpp"
#include "ledger/reconciliation/month_close.hpp"
#include "ledger/transactions/transaction_splits.hpp"
#include "ledger/transactions/transactions.hpp"
#include "shell/audit.hpp"

namespace quorvanta::ledger {

namespace {

// Sums of balances and activity stay exact beyond 64 bits; a result that no longer fits a
// stored integer is refused like any other amount out of range.
std::int64_t stored_cents(Int128 value) {
    // The lower limit is the negated maximum, so an amount and its negation are either both
    // accepted or both refused. That matters because the activity is flipped for liability
    // accounts.
    if (value > SQLITE_INTEGER_MAX || value < -static_cast<Int128>(SQLITE_INTEGER_MAX)) {
        throw ValidationError("That dollar amount is outside the supported range.");
    }
    return static_cast<std::int64_t>(value);
}

}  // namespace

/*
** One query: the chains of the period's rows are followed up to their counted rows, each family
** is gathered down from its counted row again, and the first row of each family in the
** representative order is summed when its own date lies in the period. A row whose links never
** reach a counted row (a loop) counts on its own.
*/
Int128 statement_activity(Db& db, std::int64_t account_id, std::string_view period_start,
                          std::string_view period_end) {
    // The recursive steps use UNION, not UNION ALL: a repeated pair is dropped, which is what ends
    // the walk when duplicate links form a loop. The ranking ignores the period, so a family whose
    // representative is dated 1 February adds nothing to January, even if a duplicate of it is
    // dated 31 January. Amounts are summed as quotients and remainders of 4294967296 so that
    // SQLite's integer SUM does not overflow: 5000000000 splits into 1 and 705032704. Division
    // truncates toward zero, so negative amounts split consistently too.
    const auto sums =
        db.query_one(R"sql(
            WITH RECURSIVE
            period_rows AS (
                SELECT id, duplicate_of_id, amount_cents FROM transactions
                WHERE account_id = :account AND status = 'cleared'
                  AND posted_date >= :start AND posted_date <= :end
            ),
            up(id, target) AS (
                SELECT id, duplicate_of_id FROM period_rows WHERE duplicate_of_id IS NOT NULL
                UNION
                SELECT up.id, t.duplicate_of_id
                FROM up JOIN transactions AS t ON t.id = up.target
                WHERE t.duplicate_of_id IS NOT NULL
            ),
            reached AS (
                SELECT up.id AS id, up.target AS root
                FROM up JOIN transactions AS t ON t.id = up.target
                WHERE t.duplicate_of_id IS NULL
            ),
            roots(root) AS (
                SELECT id FROM period_rows WHERE duplicate_of_id IS NULL
                UNION
                SELECT root FROM reached
            ),
            family(id, root) AS (
                SELECT root, root FROM roots
                UNION
                SELECT t.id, family.root
                FROM transactions AS t JOIN family ON t.duplicate_of_id = family.id
            ),
            ranked AS (
                SELECT t.amount_cents AS amount_cents, t.posted_date AS posted_date,
                       ROW_NUMBER() OVER (
                           PARTITION BY family.root
                           ORDER BY t.source IN ('manual', 'receipt'),
                                    t.duplicate_of_id IS NOT NULL, t.id) AS position
                FROM family JOIN transactions AS t ON t.id = family.id
                WHERE t.account_id = :account AND t.status = 'cleared'
            ),
            counted(amount_cents) AS (
                SELECT amount_cents FROM ranked
                WHERE position = 1 AND posted_date >= :start AND posted_date <= :end
                UNION ALL
                SELECT p.amount_cents FROM period_rows AS p
                WHERE p.duplicate_of_id IS NOT NULL AND p.id NOT IN (SELECT id FROM reached)
            )
            SELECT COALESCE(SUM(amount_cents / 4294967296), 0) AS quotients,
                   COALESCE(SUM(amount_cents % 4294967296), 0) AS remainders
            FROM counted)sql",
                     {{":account", account_id}, {":start", period_start}, {":end", period_end}});
    // An aggregate without GROUP BY yields one row even when nothing is counted, and COALESCE
    // turns its nulls into 0, so the row can be dereferenced directly.
    return exact_sum((*sums)["quotients"].as_int(), (*sums)["remainders"].as_int());
}

// The date is compared as given, without parsing, so it must have the same text form as the stored
// period_end.
std::optional<Row> statement_reconciliation_ending(Db& db, std::int64_t account_id,
                                                   std::string_view period_end) {
    return db.query_one(R"sql(
        SELECT * FROM account_statement_reconciliations
        WHERE account_id = :account AND period_end = :end)sql",
                        {{":account", account_id}, {":end", period_end}});
}

/*
** Validates in the fixed order, computes activity and difference from the ledger as it stands,
** then writes, audits and reopens. The reopened span is the union of the stored period (when
** the row existed) and the new one, since both may now be covered differently.
*/
SavedStatement save_statement_reconciliation(
    Db& db, std::int64_t account_id, std::string_view period_start, std::string_view period_end,
    std::optional<std::string_view> imported_through, std::int64_t opening_balance_cents,
    std::int64_t closing_balance_cents, std::string_view status, std::string_view source,
    std::string_view notes) {
    // The whole account row is kept because its balance side decides the sign of the activity
    // below and its name labels the audit entry.
    const auto account =
        db.query_one("SELECT * FROM accounts WHERE id = :id", {{":id", account_id}});
    if (!account) throw ValidationError("That account no longer exists.");
    const auto start = parse_iso_date(period_start);
    const auto end = parse_iso_date(period_end);
    // Missing coverage is allowed and stored as null; coverage that is given but does not parse is
    // refused together with the other dates.
    std::optional<std::string> coverage;
    if (imported_through) coverage = parse_iso_date(*imported_through);
    if (!start || !end || (imported_through && !coverage)) {
        throw ValidationError("Statement and coverage dates must be valid dates.");
    }
    // Dates are compared as text, which matches calendar order for year-month-day strings. A
    // statement of a single day is accepted.
    if (*start > *end) throw ValidationError("Statement start must be on or before its end date.");
    if (std::find(STATEMENT_STATUSES.begin(), STATEMENT_STATUSES.end(), status) ==
        STATEMENT_STATUSES.end()) {
        throw ValidationError("Choose a valid reconciliation status.");
    }
    // Balances are magnitudes; for a liability account they are the amount owed, not a negative
    // number.
    if (opening_balance_cents < 0 || closing_balance_cents < 0) {
        throw ValidationError("Statement balances cannot be negative.");
    }

    const Int128 exact_activity = statement_activity(db, account_id, *start, *end);
    const std::int64_t activity = stored_cents(exact_activity);
    // Money in lowers what a debt owes.
    const bool liability = account->text("balance_side") == "liability";
    // With an opening balance of 50000 and an activity of -20000, a liability account is expected
    // to close at 70000 and any other account at 30000. Only this signed copy is flipped; the
    // stored activity keeps the ledger's own sign.
    const Int128 signed_activity = liability ? -exact_activity : exact_activity;
    const std::int64_t expected = stored_cents(opening_balance_cents + signed_activity);
    // A positive difference means the statement closes higher than the ledger explains: closing at
    // 70500 with 70000 expected leaves 500.
    const std::int64_t difference =
        stored_cents(static_cast<Int128>(closing_balance_cents) - expected);
    // Drafts and waived statements skip both checks and are saved with whatever difference and
    // coverage they have.
    if (status == "reconciled") {
        if (difference != 0) {
            throw ValidationError(
                "This statement is not reconciled; the unexplained difference is " +
                signed_dollars(difference) + ".");
        }
        // Rows imported only up to an earlier day could leave the end of the period incomplete, so
        // a zero difference alone is not enough. Coverage ending exactly on the end date passes.
        if (!coverage || *coverage < *end) {
            throw ValidationError(
                "Reconciled statements must be imported through the statement end date.");
        }
    }

    // A statement is identified by account and end date. Saving with another start date therefore
    // updates the same row, while another end date creates a new one. The row is read before the
    // write because the audit and the reopened span need its old values.
    const auto before = db.query_one(R"sql(
        SELECT * FROM account_statement_reconciliations
        WHERE account_id = :account AND period_end = :end)sql",
                                     {{":account", account_id}, {":end", *end}});
    // Both statements share these parameters; the update appends the row id, and the insert uses
    // the same timestamp for creation and update.
    const Params values = {{":account", account_id},
                           {":start", *start},
                           {":end", *end},
                           {":coverage", coverage},
                           {":opening", opening_balance_cents},
                           {":closing", closing_balance_cents},
                           {":activity", activity},
                           {":difference", difference},
                           {":status", status},
                           {":source", source},
                           {":notes", text::trim(notes)},
                           {":now", clock::sql_timestamp(clock::now())}};
    std::int64_t id = 0;
    if (before) {
        id = before->integer("id");
        Params update = values;
        update.emplace_back(":id", id);
        db.execute(R"sql(
            UPDATE account_statement_reconciliations SET
                period_start = :start, imported_through = :coverage,
                opening_balance_cents = :opening, closing_balance_cents = :closing,
                activity_cents = :activity, difference_cents = :difference, status = :status,
                source = :source, notes = :notes, updated_at = :now
            WHERE id = :id AND account_id = :account AND period_end = :end)sql",
                   update);
    } else {
        db.execute(R"sql(
            INSERT INTO account_statement_reconciliations (
                account_id, period_start, period_end, imported_through, opening_balance_cents,
                closing_balance_cents, activity_cents, difference_cents, status, source, notes,
                created_at, updated_at)
            VALUES (:account, :start, :end, :coverage, :opening, :closing, :activity,
                    :difference, :status, :source, :notes, :now, :now))sql",
                   values);
        // The id is read straight after the insert, before any later insert on the connection can
        // replace it.
        id = db.last_insert_rowid();
    }
    // The row is read back so that the audit entry and the returned value show what the database
    // holds, not the arguments.
    const Row after = *db.query_one(
        "SELECT * FROM account_statement_reconciliations WHERE id = :id", {{":id", id}});
    record_audit(db, "statement_reconciliation", id, before ? "updated" : "created",
                 before ? std::optional<nlohmann::json>(row_json(*before)) : std::nullopt,
                 row_json(after), account->text("name"));

    // Both periods share the same end, so their union only needs the earlier start. If the stored
    // row began on 10 January and the new one begins on 20 January, months are reopened from 10
    // January.
    std::string first = *start;
    if (before) first = std::min(first, before->text("period_start"));
    reopen_months_overlapping(db, first, *end);
    return SavedStatement{after, expected};
}

StatementProofSummary statement_proof_summary(Db& db) {
    const Row row = *db.query_one(R"sql(
        SELECT COUNT(*) AS n, COALESCE(MAX(period_end), '') AS latest
        FROM account_statement_reconciliations)sql");
    return {row.integer("n"), row["latest"].as_text()};
}

// The stored difference is tested, and the ledger is not summed again here. Waived statements stay
// off the list even when a difference remains.
std::vector<Row> statements_to_reconcile(Db& db) {
    return db.query(R"sql(
        SELECT s.*, a.name AS account_name
        FROM account_statement_reconciliations AS s JOIN accounts AS a ON a.id = s.account_id
        WHERE s.status = 'draft' OR (s.status = 'reconciled' AND s.difference_cents <> 0)
        ORDER BY s.period_end DESC, s.id)sql");
}

}  // namespace quorvanta::ledger
