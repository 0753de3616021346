/*
 * Stores retirement statements keyed by account and period end, and keeps the account's dated
 * balance in step with them. Saving checks that the components explain the ending balance,
 * captures the balance state about to be displaced, upserts the statement together with that
 * state, and then writes the ending balance as evidence owned by the statement. Deleting runs the
 * other way: it reads the statement, removes it, and uses the captured state to try to restore the
 * earlier balance. The order matters, because the prior state has to be taken before the new
 * balance is written.
 */
#include "planning/evidence/retirement_statements.hpp"

#include <array>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/dates.hpp"
#include "core/errors.hpp"
#include "core/money.hpp"
#include "core/row_json.hpp"
#include "ledger/accounts/account_balances.hpp"
#include "planning/evidence/mortgage_actuals.hpp"
#include "shell/audit.hpp"
#include "shell/route_helpers.hpp"

namespace quorvanta::planning {

namespace {

/// Components that may not be negative, in the order they are read.
constexpr std::array<std::string_view, 7> MAGNITUDES = {
    "opening_balance", "employee_contribution", "employer_match", "employer_other", "fees",
    "withdrawals",     "ending_balance"};

// Used to re-read a statement after saving and to fetch it before deletion. No value means the id
// is unknown.
std::optional<Row> statement_row(Db& db, std::int64_t id) {
    return db.query_one("SELECT * FROM retirement_statement_records WHERE id = :id", {{":id", id}});
}

// Describes the dated balance that belongs to a stored statement. Saving and deleting both build
// it here, so the balance handed over for removal has the same owner, date, amount and texts as
// the one written; changing a field for only one of them would break that match.
ledger::EvidenceBalance owned_balance(const Row& statement) {
    return {.account_id = statement.integer("account_id"),
            .date = statement.text("period_end"),
            .evidence_type = std::string(RETIREMENT_STATEMENT_EVIDENCE),
            .evidence_record_id = statement.integer("id"),
            .balance_cents = statement.integer("ending_balance_cents"),
            .source = std::string(RETIREMENT_STATEMENT_EVIDENCE),
            .notes = std::string(RETIREMENT_STATEMENT_NOTES)};
}

}  // namespace

std::int64_t save_retirement_statement(Db& db, const EvidenceValues& values) {
    // Text that is blank or not a whole number is reported as no account chosen; a number that is
    // not an active investment account gets its own message.
    const auto account_id = parse_whole_number(field_text(values, "account_id"));
    if (!account_id) throw ValidationError("Choose a retirement account.");
    if (!is_active_investment_account(db, *account_id)) {
        throw ValidationError("Choose an active investment account.");
    }
    const std::string start = field_text(values, "period_start");
    const std::string end = field_text(values, "period_end");
    // Malformed dates are reported ahead of missing ones, so a bad start date with a blank end
    // date gives the calendar message.
    if ((!start.empty() && !dates::is_valid(start)) || (!end.empty() && !dates::is_valid(end))) {
        throw ValidationError("Use valid calendar dates.");
    }
    if (start.empty() || end.empty()) {
        throw ValidationError("Choose the statement start and end dates.");
    }
    // A text comparison, sound as long as valid dates sort in calendar order, as YYYY-MM-DD does.
    // The same day for start and end is accepted.
    if (start > end) throw ValidationError("Statement end cannot precede its start.");

    // Filled with every name in MAGNITUDES before it is read. Later lookups use operator[], which
    // would quietly insert 0 for a misspelt name, so the keys below must match that list exactly.
    std::map<std::string_view, std::int64_t> cents;
    for (const auto name : MAGNITUDES) {
        // A blank component counts as 0, so it takes part in the sum and is stored as 0, not as
        // null.
        cents[name] = field_cents(values, name, /*allow_blank=*/true).value_or(0);
        if (cents[name] < 0) {
            throw ValidationError("Pay and contribution amounts cannot be negative.");
        }
    }
    // Read apart from the magnitudes because a market loss is a legitimate negative value. It is
    // added with its own sign, while fees and withdrawals are entered as positive amounts and
    // subtracted.
    const std::int64_t market_change =
        field_cents(values, "market_change", /*allow_blank=*/true).value_or(0);
    // Sums in 128 bits: typed amounts reach 9e18 cents each.
    const Int128 expected = Int128(cents["opening_balance"]) + cents["employee_contribution"] +
                            cents["employer_match"] + cents["employer_other"] + market_change -
                            cents["fees"] - cents["withdrawals"];
    // Positive when the statement ends higher than its parts explain. With opening 10000.00,
    // employee 500.00, match 250.00, market -120.00 and fees 10.00, the expected ending is
    // 10620.00; a stated ending of 10625.00 leaves a difference of 500 cents.
    const Int128 difference = Int128(cents["ending_balance"]) - expected;
    // Has to come before the cast below, since a 128-bit value outside the range would not survive
    // narrowing to 64 bits.
    if (difference > SQLITE_INTEGER_MAX || difference < -SQLITE_INTEGER_MAX) {
        throw ValidationError("That dollar amount is outside the supported range.");
    }
    const auto difference_cents = static_cast<std::int64_t>(difference);

    std::string status = field_text(values, "status");
    if (status.empty()) status = "draft";
    if (status != "draft" && status != "reconciled") {
        throw ValidationError("Choose draft or reconciled statement status.");
    }
    // Only a reconciled statement has to balance, and to the exact cent. A draft is saved with its
    // difference in difference_cents, so the gap stays on record.
    if (status == "reconciled" && difference_cents != 0) {
        throw ValidationError("The statement is off by $" + dollars_text(difference_cents) +
                              "; save it as draft or correct the components.");
    }
    std::string source = field_text(values, "source");
    if (source.empty()) source = "manual statement";

    // Looks for the statement this save will replace. Since the period end is part of the key,
    // saving with a different end date adds another statement and does not move the old one.
    const auto before = db.query_one(R"sql(
        SELECT * FROM retirement_statement_records
        WHERE account_id = :account_id AND period_end = :period_end)sql",
                                     {{":account_id", *account_id}, {":period_end", end}});
    // Must be called before the upsert and before the balance write at the end, which changes the
    // state being captured. When a statement is being replaced, its old row and old ending balance
    // are passed along as well.
    const ledger::PriorBalanceState prior = ledger::prior_balance_state_for_evidence_save(
        db, *account_id, end, RETIREMENT_STATEMENT_EVIDENCE, before,
        before ? std::optional<std::int64_t>(before->integer("ending_balance_cents"))
               : std::nullopt,
        RETIREMENT_STATEMENT_EVIDENCE, RETIREMENT_STATEMENT_NOTES);

    // Needs a unique constraint on account_id and period_end. A replaced statement keeps its id
    // and created_at. The prior_balance columns are overwritten as well, so what a later deletion
    // can restore is whatever the latest save captured.
    db.execute(R"sql(
        INSERT INTO retirement_statement_records (
            account_id, period_start, period_end, opening_balance_cents,
            employee_contribution_cents, employer_match_cents, employer_other_cents, fees_cents,
            market_change_cents, withdrawals_cents, ending_balance_cents, difference_cents,
            status, prior_balance_existed, prior_balance_cents, prior_balance_source,
            prior_balance_notes, source, notes, created_at, updated_at)
        VALUES (
            :account_id, :period_start, :period_end, :opening, :employee, :match, :other, :fees,
            :market, :withdrawals, :ending, :difference, :status, :prior_existed, :prior_cents,
            :prior_source, :prior_notes, :source, :notes, :now, :now)
        ON CONFLICT (account_id, period_end) DO UPDATE SET
            period_start = excluded.period_start,
            opening_balance_cents = excluded.opening_balance_cents,
            employee_contribution_cents = excluded.employee_contribution_cents,
            employer_match_cents = excluded.employer_match_cents,
            employer_other_cents = excluded.employer_other_cents,
            fees_cents = excluded.fees_cents,
            market_change_cents = excluded.market_change_cents,
            withdrawals_cents = excluded.withdrawals_cents,
            ending_balance_cents = excluded.ending_balance_cents,
            difference_cents = excluded.difference_cents,
            status = excluded.status,
            prior_balance_existed = excluded.prior_balance_existed,
            prior_balance_cents = excluded.prior_balance_cents,
            prior_balance_source = excluded.prior_balance_source,
            prior_balance_notes = excluded.prior_balance_notes,
            source = excluded.source,
            notes = excluded.notes,
            updated_at = excluded.updated_at)sql",
               {{":account_id", *account_id},
                {":period_start", start},
                {":period_end", end},
                {":opening", cents["opening_balance"]},
                {":employee", cents["employee_contribution"]},
                {":match", cents["employer_match"]},
                {":other", cents["employer_other"]},
                {":fees", cents["fees"]},
                {":market", market_change},
                {":withdrawals", cents["withdrawals"]},
                {":ending", cents["ending_balance"]},
                {":difference", difference_cents},
                {":status", status},
                {":prior_existed", prior.existed},
                {":prior_cents", prior.cents},
                {":prior_source", prior.source},
                {":prior_notes", prior.notes},
                {":source", source},
                {":notes", field_text(values, "notes")},
                {":now", clock::sql_timestamp(clock::now())}});
    // The id of a replaced statement carries over; a new one is looked up by the account and
    // period end just inserted.
    const std::int64_t id = before ? before->integer("id")
                                   : db.scalar(R"sql(
        SELECT id FROM retirement_statement_records
        WHERE account_id = :account_id AND period_end = :period_end)sql",
                                               {{":account_id", *account_id}, {":period_end", end}})
                                         .as_int();
    // One re-read serves both the audit entry and the balance, so the two are built from the same
    // stored values. The balance also needs the row's id, which a new statement has only after the
    // insert.
    const Row after = *statement_row(db, id);
    record_audit(db, "retirement_statement", id, before ? "updated" : "created",
                 before ? std::optional<nlohmann::json>(row_json(*before)) : std::nullopt,
                 row_json(after));
    // The status is not consulted, so a draft with a difference also sets the account's balance,
    // using the stated ending amount and not the expected one.
    ledger::write_evidence_owned_balance(db, owned_balance(after));
    return id;
}

std::optional<bool> delete_retirement_statement(Db& db, std::int64_t record_id) {
    // This row is the only source here for both the balance the statement wrote and the state it
    // displaced, so it is loaded before the DELETE removes it.
    const auto before = statement_row(db, record_id);
    if (!before) return std::nullopt;
    db.execute("DELETE FROM retirement_statement_records WHERE id = :id", {{":id", record_id}});
    // Receives the statement's own balance along with the earlier state. The bool it returns picks
    // the audit note below and becomes this function's result.
    const bool restored =
        _restore_evidence_owned_balance(db, owned_balance(*before), prior_balance_of(*before));
    // Recorded last because its note depends on whether the restore took place. The empty argument
    // stands for the new state, which a deleted statement does not have.
    record_audit(db, "retirement_statement", record_id, "deleted", row_json(*before), std::nullopt,
                 restored ? "Prior balance state restored."
                          : "Newer or independently edited balance snapshot preserved.");
    return restored;
}

}  // namespace quorvanta::planning
