// Paychecks, retirement statements and lender payments: what each form refuses, the balances
// statements and payments own, and what deleting them puts back.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/errors.hpp"
#include "insights/ledger_seed.hpp"
#include "ledger/accounts/account_balances.hpp"
#include "planning/evidence/contribution_evidence.hpp"
#include "planning/evidence/income_benefits.hpp"
#include "planning/evidence/mortgage_actuals.hpp"
#include "planning/evidence/payroll_records.hpp"
#include "planning/evidence/retirement_statements.hpp"

using namespace quorvanta;
using namespace quorvanta::planning;
using quorvanta::testing::LedgerSeed;
using quorvanta::testing::PinnedToday;
using ::testing::HasSubstr;

namespace {

// These tests call the planning functions directly on the database of one LedgerSeed, so nothing
// has to be committed between a helper's insert and the check that reads it. Forms arrive as text
// values; a refused one throws ValidationError, whose text is the sentence compared here.
class Evidence : public ::testing::Test {
protected:
    Db& db() { return seed_.db(); }
    std::int64_t account(const std::string& name, const std::string& kind,
                         const std::string& side = "asset") {
        db().execute("INSERT INTO accounts (name, kind, balance_side) VALUES (:n, :k, :s)",
                     {{":n", name}, {":k", kind}, {":s", side}});
        return db().last_insert_rowid();
    }
    // Empty when the account has no balance on that very date: an earlier one is not used instead,
    // which the mortgage test relies on.
    std::optional<Row> snapshot(std::int64_t account_id, const std::string& date) {
        return ledger::balance_snapshot(db(), account_id, date);
    }
    // Gives the sentence of a ValidationError, or "accepted" when nothing was thrown, so one table
    // can hold both outcomes. Other exceptions pass through and fail the test. An accepted call
    // keeps whatever it saved.
    std::string refusal(const std::function<void()>& save) {
        try {
            save();
        } catch (const ValidationError& e) {
            return e.what();
        }
        return "accepted";
    }

    LedgerSeed seed_;
};

// ---- paychecks -------------------------------------------------------------------------------

TEST_F(Evidence, APaycheckRefusesWithTheOwnersSentence) {
    const std::int64_t roth = account("Roth", "roth_ira");
    const std::int64_t checking = account("Checking", "checking");
    const EvidenceValues good = {{"employer", "Acme"}, {"pay_date", "2026-03-01"}};
    // Takes the changes by value and lays them over a copy of good, so each case differs from an
    // acceptable form only in the fields it names.
    const auto with = [&](EvidenceValues changes) {
        EvidenceValues values = good;
        for (auto& [k, v] : changes) values[k] = v;
        return values;
    };
    // The percentage of 100.5 lies just above the allowed 0 to 100. 2026-02-30 has the right shape
    // but is no day in the calendar, so the check goes beyond the format. The checking account
    // exists, yet it gets the same sentence as an id that is no number.
    const std::pair<EvidenceValues, const char*> cases[] = {
        {{{"employer", "  "}}, "Enter the employer name."},
        {{{"pay_date", ""}}, "Choose the pay date."},
        {{{"pay_date", "2026-02-30"}}, "Use valid calendar dates."},
        {{{"period_start", "March"}}, "Use valid calendar dates."},
        {{{"period_start", "2026-03-10"}, {"period_end", "2026-03-01"}},
         "Pay-period end cannot precede its start."},
        {{{"pay_frequency", "daily"}}, "Choose a valid pay frequency."},
        {{{"gross_pay", "-1"}}, "Pay and contribution amounts cannot be negative."},
        {{{"net_pay", "-0.01"}}, "Pay and contribution amounts cannot be negative."},
        {{{"gross_pay", "lots"}}, "Enter a valid dollar amount."},
        {{{"contribution_account_id", "x"}}, "Choose an active investment account."},
        {{{"contribution_account_id", std::to_string(checking)}},
         "Choose an active investment account."},
        {{{"employee_election_percent", "six"}}, "Contribution percentages must be numbers."},
        {{{"employer_match_cap_percent", "100.5"}},
         "Contribution percentages must be between 0 and 100."},
    };
    for (const auto& [changes, sentence] : cases) {
        EXPECT_EQ(refusal([&] { save_payroll_record(db(), with(changes)); }), sentence)
            << changes.begin()->first << "=" << changes.begin()->second;
    }
    // Fields left out are not all treated alike: the unknown net pay stays null, while the
    // employer match becomes 0 and the pay frequency biweekly. The text $1,000 is read with its
    // sign and comma into 100000 cents.
    const std::int64_t id = save_payroll_record(
        db(), with({{"contribution_account_id", std::to_string(roth)}, {"gross_pay", "$1,000"}}));
    const auto row = db().query_one("SELECT * FROM payroll_records WHERE id = :id", {{":id", id}});
    EXPECT_EQ(row->text("pay_frequency"), "biweekly");
    EXPECT_EQ(row->text("source"), "manual pay statement");
    EXPECT_EQ(row->integer("gross_pay_cents"), 100000);
    EXPECT_TRUE((*row)["net_pay_cents"].is_null());
    EXPECT_EQ(row->integer("employer_match_cents"), 0);
    // The same employer and pay date replace the paycheck.
    EXPECT_EQ(save_payroll_record(db(), with({{"gross_pay", "1200"}})), id);
    // One row in all also shows that none of the refused forms above left a record behind.
    EXPECT_EQ(db().scalar("SELECT COUNT(*) FROM payroll_records").as_int(), 1);
    EXPECT_EQ(db().scalar("SELECT action FROM audit_log ORDER BY id DESC LIMIT 1").as_text(),
              "updated");
}

TEST_F(Evidence, CurrentPaychecksGiveTheYearlyContributions) {
    PinnedToday today("2026-03-01");
    const auto paycheck = [&](const std::string& employer, const std::string& date,
                              EvidenceValues more = {}) {
        more["employer"] = employer;
        more["pay_date"] = date;
        if (!more.contains("employee_retirement")) more["employee_retirement"] = "100";
        if (!more.contains("employer_match")) more["employer_match"] = "50";
        save_payroll_record(db(), more);
    };
    const auto source = [&] {
        const auto evidence = annual_retirement_contribution_evidence(db());
        return evidence ? evidence->source + " " + std::to_string(evidence->annual_cents) : "none";
    };
    paycheck("Acme", "2025-12-28");  // 63 days ago
    EXPECT_EQ(source(), "none");
    paycheck("Acme", "2026-03-09");  // 8 days ahead
    EXPECT_EQ(source(), "none");
    db().execute("DELETE FROM payroll_records");
    paycheck("Acme", "2026-03-08");  // 7 days ahead
    // 100 plus 50 dollars times 26 biweekly periods is 3,900 dollars, or 390000 cents. Together
    // with the case above, this puts the limit for a future pay date at 7 days.
    EXPECT_EQ(source(), "latest paycheck × 26 pay periods 390000");

    // Another employer paid 10 days earlier counts only when the pay periods overlap.
    paycheck("Beta", "2026-02-26", {{"employee_retirement", "10"}, {"employer_match", "0"}});
    EXPECT_EQ(source(), "latest paycheck × 26 pay periods 390000");
    // There is no WHERE clause, so both paychecks get the same period and overlap. Beta then adds
    // 10 * 26 = 260 dollars, and 390000 + 26000 gives 416000.
    db().execute(
        "UPDATE payroll_records SET period_start = '2026-02-15', period_end = '2026-02-28'");
    EXPECT_EQ(source(),
              "latest overlapping-employer paycheck × 26 pay periods (2 employers) 416000");

    // Year-to-date totals are annualised by the day of the year: day 60 of 2026.
    db().execute("DELETE FROM payroll_records");
    paycheck("Acme", "2026-03-01",
             {{"ytd_employee_retirement", "600"},
              {"ytd_employer_match", "0"},
              {"ytd_employer_other", "0"}});
    const auto evidence = annual_retirement_contribution_evidence(db());
    ASSERT_TRUE(evidence);
    // 600 / 60 * 365 = 3,650 dollars. The per-paycheck route would have given 100 * 26 = 2,600, so
    // the year-to-date totals take precedence here.
    EXPECT_EQ(evidence->employee_cents, 365000);
    EXPECT_EQ(evidence->source, "latest paycheck YTD totals");
    EXPECT_EQ(evidence->employer_count, 1);
}

// A zero in eligible pay must not become the divisor. With gross pay instead, 240 / 4000 is 6
// percent and 120 / 4000 is 3 percent.
TEST_F(Evidence, TheSummaryDerivesPercentagesFromGrossPayWhenEligiblePayIsZero) {
    save_payroll_record(db(), {{"employer", "Acme"},
                               {"pay_date", "2026-03-01"},
                               {"gross_pay", "4000"},
                               {"retirement_eligible_pay", "0"},
                               {"employee_retirement", "240"},
                               {"employer_match", "120"}});
    const nlohmann::json summary = income_benefits_summary(db());
    EXPECT_DOUBLE_EQ(summary["latest_payroll"]["derived_employee_percent"].get<double>(), 6.0);
    EXPECT_DOUBLE_EQ(summary["latest_payroll"]["derived_match_percent"].get<double>(), 3.0);
    EXPECT_EQ(summary["payroll_records"].size(), 1u);
}

// ---- retirement statements -------------------------------------------------------------------

EvidenceValues statement(std::int64_t account_id, const std::string& ending,
                         const std::string& status = "reconciled") {
    // The components come to 10000 + 1500 + 500 - 25 - 200.50 = 11774.50: fees are given as a
    // positive amount and subtracted, while the market change carries its own sign. That total is
    // the ending balance that reconciles.
    return {{"account_id", std::to_string(account_id)},
            {"period_start", "2026-01-01"},
            {"period_end", "2026-03-31"},
            {"opening_balance", "10000"},
            {"employee_contribution", "1500"},
            {"employer_match", "500"},
            {"fees", "25"},
            {"market_change", "-200.50"},
            {"ending_balance", ending},
            {"status", status}};
}

TEST_F(Evidence, AReconciledStatementMustBalanceToTheCent) {
    const std::int64_t k401 = account("401k", "roth_401k");
    EXPECT_EQ(refusal([&] { save_retirement_statement(db(), statement(k401, "11774.51")); }),
              "The statement is off by $0.01; save it as draft or correct the components.");
    // A draft may be off, and the gap is kept with it: 11774.51 - 11774.50 is 1 cent.
    const std::int64_t id = save_retirement_statement(db(), statement(k401, "11774.51", "draft"));
    EXPECT_EQ(db().scalar("SELECT difference_cents FROM retirement_statement_records").as_int(), 1);
    const auto balance = snapshot(k401, "2026-03-31");
    ASSERT_TRUE(balance);
    // The ledger takes the ending balance the statement gives, not the 11774.50 its components add
    // up to.
    EXPECT_EQ(balance->integer("balance_cents"), 1177451);
    EXPECT_EQ(balance->text("source"), "retirement_statement");
    // The snapshot names the record that wrote it, so the statement's own balance can be told from
    // a typed one.
    EXPECT_EQ(balance->integer("evidence_record_id"), id);
    // The same account and period update the draft in place, now reconciled, and keep its id.
    EXPECT_EQ(save_retirement_statement(db(), statement(k401, "11774.50")), id);

    const std::int64_t checking = account("Checking", "checking");
    // Here an id that is no number and an account of the wrong kind get different sentences,
    // unlike on the paycheck form. A fee of -1 would also upset the total, so that row shows that
    // negative amounts are refused before the statement is reconciled.
    const std::pair<EvidenceValues, const char*> cases[] = {
        {{{"account_id", "abc"}}, "Choose a retirement account."},
        {{{"account_id", std::to_string(checking)}}, "Choose an active investment account."},
        {{{"period_end", ""}}, "Choose the statement start and end dates."},
        {{{"period_end", "2026-13-01"}}, "Use valid calendar dates."},
        {{{"period_start", "2026-04-01"}}, "Statement end cannot precede its start."},
        {{{"fees", "-1"}}, "Pay and contribution amounts cannot be negative."},
        {{{"status", "final"}}, "Choose draft or reconciled statement status."},
    };
    for (const auto& [changes, sentence] : cases) {
        EvidenceValues values = statement(k401, "11774.50");
        for (const auto& [k, v] : changes) values[k] = v;
        EXPECT_EQ(refusal([&] { save_retirement_statement(db(), values); }), sentence)
            << changes.begin()->first << "=" << changes.begin()->second;
    }
}

TEST_F(Evidence, ARecentReconciledStatementGivesTheContributionsUntilANewerPaycheck) {
    PinnedToday today("2026-05-15");
    const std::int64_t k401 = account("401k", "traditional_401k");
    save_retirement_statement(db(), statement(k401, "11774.50", "draft"));
    EXPECT_FALSE(annual_retirement_contribution_evidence(db()));  // drafts give no evidence
    save_retirement_statement(db(), statement(k401, "11774.50"));
    auto evidence = annual_retirement_contribution_evidence(db());
    ASSERT_TRUE(evidence);
    // 2,000 over the 90 days of the first quarter, times 365.
    EXPECT_EQ(evidence->annual_cents, 811111);
    // The employee's own 1,500 is scaled the same way: 1500 * 365 / 90 is 6083.33. The 500 of
    // employer match is what separates it from the yearly total.
    EXPECT_EQ(evidence->employee_cents, 608333);
    EXPECT_EQ(evidence->source, "latest reconciled retirement statement");
    EXPECT_EQ(evidence->as_of, "2026-03-31");

    // This pay date lies after the statement's end on 2026-03-31, so the paycheck takes over. With
    // no match given, 100 * 12 is the whole 1,200 dollars.
    save_payroll_record(db(), {{"employer", "Acme"},
                               {"pay_date", "2026-05-01"},
                               {"pay_frequency", "monthly"},
                               {"employee_retirement", "100"}});
    evidence = annual_retirement_contribution_evidence(db());
    EXPECT_EQ(evidence->source, "latest paycheck × 12 pay periods");
    EXPECT_EQ(evidence->annual_cents, 120000);
}

// Deleting has three results: true when the earlier balance was put back, false when an edited
// balance was left in place, and no value when there is no such record. A false still removes the
// record, as the last line shows.
TEST_F(Evidence, DeletingAStatementRestoresWhatItDisplacedUnlessTheBalanceWasEditedSince) {
    const std::int64_t ira = account("IRA", "traditional_ira");
    ledger::save_balance(db(), ira, "2026-03-31", 900000, "manual", "typed");
    const std::int64_t id = save_retirement_statement(db(), statement(ira, "11774.50"));
    // On this second save the balance found for the date is the statement's own. If it were taken
    // as the prior one, the typed 900000 would be lost and the delete would put back 1177450.
    save_retirement_statement(db(), statement(ira, "11774.50"));  // an ordinary re-save
    EXPECT_EQ(delete_retirement_statement(db(), id), true);
    auto balance = snapshot(ira, "2026-03-31");
    EXPECT_EQ(balance->integer("balance_cents"), 900000);
    EXPECT_EQ(balance->text("notes"), "typed");
    EXPECT_TRUE(balance->operator[]("evidence_type").is_null());

    // A balance typed over the statement's own becomes the prior of the next save.
    const std::int64_t second = save_retirement_statement(db(), statement(ira, "11774.50"));
    ledger::save_balance(db(), ira, "2026-03-31", 950000, "manual", "edited");
    save_retirement_statement(db(), statement(ira, "11774.50"));
    EXPECT_EQ(delete_retirement_statement(db(), second), true);
    EXPECT_EQ(snapshot(ira, "2026-03-31")->integer("balance_cents"), 950000);

    // A balance edited after the last save is left alone.
    const std::int64_t third = save_retirement_statement(db(), statement(ira, "11774.50"));
    ledger::save_balance(db(), ira, "2026-03-31", 960000, "manual", "");
    EXPECT_EQ(delete_retirement_statement(db(), third), false);
    EXPECT_EQ(snapshot(ira, "2026-03-31")->integer("balance_cents"), 960000);
    EXPECT_EQ(db().scalar("SELECT details FROM audit_log WHERE entity_type = 'retirement_statement'"
                          " ORDER BY id DESC LIMIT 1")
                  .as_text(),
              "Newer or independently edited balance snapshot preserved.");
    EXPECT_EQ(delete_retirement_statement(db(), third), std::nullopt);
}

// ---- mortgage payments -----------------------------------------------------------------------

EvidenceValues payment(EvidenceValues changes = {}) {
    // The figures agree with each other: 300000 - 500 = 299500, and 500 + 1300 = 1800. Escrow
    // takes part in neither sum.
    EvidenceValues values = {{"payment_date", "2026-03-01"}, {"beginning_balance", "300000"},
                             {"scheduled_pi", "1800"},       {"principal", "500"},
                             {"interest", "1300"},           {"escrow", "400"},
                             {"ending_balance", "299500"}};
    for (auto& [k, v] : changes) values[k] = v;
    return values;
}

TEST_F(Evidence, APaymentIsCheckedAgainstTheLendersOwnFigures) {
    // Both sums allow a gap of two cents and refuse three. With 100 of extra principal the
    // scheduled amount has to be 500 + 1300 - 100 = 1700. The row with 500.01 clears scheduled_pi,
    // so that just the limit on extra principal is in question. An empty payment_date falls back
    // to date, whereas an empty principal is refused.
    const std::pair<EvidenceValues, const char*> cases[] = {
        {{{"beginning_balance", "300000.02"}}, "accepted"},
        {{{"beginning_balance", "300000.03"}},
         "Beginning balance minus total principal must equal ending balance (within two cents)."},
        {{{"scheduled_pi", "1799.98"}}, "accepted"},
        {{{"scheduled_pi", "1800.03"}},
         "Scheduled P&I must equal total principal plus interest minus extra principal."},
        {{{"extra_principal", "100"}, {"scheduled_pi", "1700"}}, "accepted"},
        {{{"extra_principal", "500.01"}, {"scheduled_pi", ""}},
         "Extra principal cannot exceed total principal paid."},
        {{{"interest", "-1"}}, "Mortgage payment components cannot be negative."},
        {{{"principal", ""}}, "Enter a valid dollar amount."},
        {{{"payment_date", ""}, {"date", "2026-03-02"}}, "accepted"},
        {{{"payment_date", "03/01/2026"}}, "Use a valid payment date."},
    };
    for (const auto& [changes, sentence] : cases) {
        // This step checks and converts the form and gets no database, so loan id 1 need not
        // exist.
        EXPECT_EQ(refusal([&] { _mortgage_actual_values(payment(changes), 1, "manual"); }),
                  sentence)
            << changes.begin()->first << "=" << changes.begin()->second;
    }
}

TEST_F(Evidence, APaymentOwnsTheBalanceItWroteAndGivesBackTheFirstTypedBalance) {
    const std::int64_t loan = account("Loan", "mortgage", "liability");
    // Source and notes are given distinct text so the test can see that they return along with the
    // amount.
    ledger::save_balance(db(), loan, "2026-03-01", 30100000, "inline edit", "from the app");
    const std::int64_t id =
        _save_mortgage_actual(db(), _mortgage_actual_values(payment(), loan, "manual"));
    EXPECT_EQ(snapshot(loan, "2026-03-01")->text("notes"), "Ending principal from actual payment");
    // Loan and payment date identify the payment, so this save updates it and returns the same id.
    // It must also leave the remembered typed balance as it was.
    EXPECT_EQ(_save_mortgage_actual(
                  db(), _mortgage_actual_values(payment({{"notes", "again"}}), loan, "manual")),
              id);
    EXPECT_EQ(delete_mortgage_actual_payment(db(), id), true);
    const auto restored = snapshot(loan, "2026-03-01");
    EXPECT_EQ(restored->integer("balance_cents"), 30100000);
    EXPECT_EQ(restored->text("source"), "inline edit");
    EXPECT_EQ(restored->text("notes"), "from the app");

    // Without a balance before it, deleting the payment deletes its balance.
    const std::int64_t fresh = _save_mortgage_actual(
        db(), _mortgage_actual_values(payment({{"payment_date", "2026-04-01"}}), loan, "manual"));
    EXPECT_EQ(delete_mortgage_actual_payment(db(), fresh), true);
    EXPECT_FALSE(snapshot(loan, "2026-04-01"));

    // A balance the owner typed over the payment's own stays.
    const std::int64_t typed = _save_mortgage_actual(
        db(), _mortgage_actual_values(payment({{"payment_date", "2026-05-01"}}), loan, "manual"));
    ledger::save_balance(db(), loan, "2026-05-01", 29000000);
    EXPECT_EQ(delete_mortgage_actual_payment(db(), typed), false);
    EXPECT_EQ(snapshot(loan, "2026-05-01")->integer("balance_cents"), 29000000);
}

TEST_F(Evidence, MortgageCsvImports) {
    const std::int64_t loan = account("Loan", "mortgage", "liability");
    const std::string header = "Payment Date,Principal,Interest,Ending Balance,Beginning Balance\n";
    struct Case {
        const char* name;
        std::string csv;
        std::string outcome;  ///< the count saved, or the refusal
    };
    const Case cases[] = {
        {"two rows", header + "2026-01-01,500,1300,299500,300000\n2026-02-01,501,1299,298999,\n",
         "2"},
        {"byte-order mark and blank lines",
         "\xEF\xBB\xBF" + header + "\n2026-01-01,500,1300,299500,300000\n\n", "1"},
        {"date column and extra cells",
         "date,principal,interest,ending_balance\n"
         "2026-01-01,500,1300,299500,ignored\n",
         "1"},
        {"Scheduled P&I is not read",
         "date,principal,interest,ending_balance,Scheduled P&I\n2026-01-01,500,1300,299500,1\n",
         "1"},
        {"header only", header, "The CSV did not contain any payment rows."},
        {"empty file", "", "The CSV must contain a header row."},
        {"third row fails",
         header + "2026-01-01,500,1300,299500,\n2026-02-01,500,1300,299000,\n"
                  "2026-03-01,500,-1,298500,\n",
         "Mortgage payment components cannot be negative."},
        {"missing cell", header + "2026-01-01,500\n", "Enter a valid dollar amount."},
        {"not UTF-8", header + "2026-01-01,500,1300,299500,\xFF\n",
         "The mortgage payment file must be UTF-8 CSV text."},
    };
    for (const Case& c : cases) {
        // The cases share one database and one loan and reuse the same dates, so each runs inside
        // a savepoint and starts from an empty payment table.
        db().execute("SAVEPOINT import_case");
        std::string outcome;
        try {
            outcome =
                std::to_string(import_mortgage_actual_payments(db(), loan, "loan.csv", c.csv));
            EXPECT_EQ(db().scalar("SELECT COUNT(*) FROM mortgage_payment_actuals").as_int(),
                      std::stoll(outcome))
                << c.name;
            EXPECT_EQ(db().scalar("SELECT source FROM mortgage_payment_actuals LIMIT 1").as_text(),
                      "loan.csv")
                << c.name;
        } catch (const ValidationError& e) {
            outcome = e.what();
        }
        EXPECT_EQ(outcome, c.outcome) << c.name;
        // Rolling back undoes the case's rows but leaves the savepoint open; the release then
        // closes it, so that savepoints do not pile up from case to case.
        db().execute("ROLLBACK TO import_case");
        db().execute("RELEASE import_case");
    }
}

}  // namespace
