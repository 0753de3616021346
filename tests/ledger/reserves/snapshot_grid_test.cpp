// The monthly snapshot grid: the month form (only changed fields are written, balance cells
// mirror month-end balances), the JSON cell editor, and balances owned by evidence.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ledger/reserves/reserves_fixture.hpp"

using namespace quorvanta;
using namespace quorvanta::reserve_tests;
using ::testing::HasSubstr;

namespace {

// Saves the month form and reads single grid cells back, on top of the accounts and balances that
// Reserves seeds.
class SnapshotGrid : public Reserves {
protected:
    // Fetching a page gives the client its form token. save_month() posts directly, without the
    // token check that post() makes.
    SnapshotGrid() { client_.get("/"); }

    std::string save_month(web::Fields fields) {
        const auto res = client_.post("/financial-snapshots", std::move(fields));
        // Kept before the redirect is followed, because the flash comes from the page it leads to
        // while tests also check where it points.
        last_location_ = res.header("Location");
        return testing_support::only_flash(client_.follow(res));
    }
    // A column name cannot be a bound parameter, so it is joined into the SQL; pass literal column
    // names.
    Value cell(const std::string& month, const std::string& column) {
        return db().scalar("SELECT " + column + " FROM financial_snapshots WHERE month = :m",
                           {{":m", month}});
    }
    std::string last_location_;
};

}  // namespace

TEST_F(SnapshotGrid, TheMonthFormWritesTheRowAndTheMirroredMonthEndBalance) {
    EXPECT_EQ(save_month({{"month", "2024-02"},
                          {"cash", "$1,234.56"},
                          {"leftover", "-250"},
                          {"savings_rate", "12.345%"},
                          {"notes", "  from the bank  "}}),
              "success: Saved the 2024-02 financial snapshot.");
    EXPECT_EQ(last_location_, "/?year=2024#snapshot-grid");
    EXPECT_EQ(cell("2024-02", "cash_cents").as_int(), 123456);
    EXPECT_EQ(cell("2024-02", "leftover_cents").as_int(), -25000);
    EXPECT_EQ(cell("2024-02", "savings_rate_basis_points").as_int(), 1235);
    EXPECT_EQ(cell("2024-02", "source").as_text(), "manual");
    EXPECT_EQ(cell("2024-02", "notes").as_text(), "from the bank");
    // Saving the cash cell also writes the balance of the account that carries its key, dated on
    // the last day of the month, the 29th in this leap year. The source and the trimmed notes go
    // with it.
    const auto mirrored = db().query_one(R"sql(
        SELECT balance_cents, source, notes FROM account_balance_snapshots
        WHERE account_id = :id AND as_of_date = '2024-02-29')sql",
                                         {{":id", cash_account()}});
    ASSERT_TRUE(mirrored);
    EXPECT_EQ(mirrored->integer("balance_cents"), 123456);
    EXPECT_EQ(mirrored->text("source"), "manual");
    EXPECT_EQ(mirrored->text("notes"), "from the bank");
}

TEST_F(SnapshotGrid, TheMonthFormRefusesBadMonthsAndValuesWithoutWriting) {
    // "2024-2" is refused here although month_end() accepts a one-digit month. In the last case
    // the cash value is valid, but the negative debt beside it refuses the whole form.
    const std::pair<web::Fields, const char*> cases[] = {
        {{{"month", "2024-13"}, {"cash", "1"}}, "error: Choose a valid snapshot month."},
        {{{"month", "2024-2"}, {"cash", "1"}}, "error: Choose a valid snapshot month."},
        {{{"month", "2024-02"}, {"cash", "1.2.3"}},
         "error: Snapshot values must be valid dollar amounts and percentages."},
        {{{"month", "2024-02"}, {"savings_rate", "ten%"}},
         "error: Snapshot values must be valid dollar amounts and percentages."},
        {{{"month", "2024-02"}, {"mortgage_debt", "-5"}},
         "error: Snapshot balances and debts cannot be negative."},
        {{{"month", "2024-02"}, {"cash", "5"}, {"parents_debt", "-0.01"}},
         "error: Snapshot balances and debts cannot be negative."},
    };
    for (const auto& [fields, flash] : cases) {
        EXPECT_EQ(save_month(fields), flash) << fields.begin()->second;
        // Just the month message contains "month.". Without a valid month there is no year to
        // return to, so the redirect leads to the plain overview.
        if (std::string(flash).find("month.") != std::string::npos) {
            EXPECT_EQ(last_location_, "/#snapshot-grid");
        }
    }
    // Counted after the last case, so a partial write by any one of the refused forms would show.
    EXPECT_EQ(count("SELECT COUNT(*) FROM financial_snapshots"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM account_balance_snapshots"), 0);
}

TEST_F(SnapshotGrid, ASaveWritesOnlyTheFieldsTheFormChanged) {
    db().execute(R"sql(
        INSERT INTO financial_snapshots (month, cash_cents, roth_ira_cents, notes, source)
        VALUES ('2024-03', 50000, 70000, 'kept', 'workbook'))sql");
    commit();
    // Another page changed the cash cell after this form was drawn with 500.00.
    db().execute("UPDATE financial_snapshots SET cash_cents = 60000");
    commit();
    // Each field travels with the value it had when the form was drawn, and a field is written
    // when the two differ. Cash compares as an amount, so "500.00" against "500" is unchanged.
    EXPECT_EQ(save_month({{"month", "2024-03"},
                          {"cash", "500.00"},
                          {"cash_original", "500"},
                          {"roth_ira", "800"},
                          {"roth_ira_original", "700.00"},
                          {"notes", "kept"},
                          {"notes_original", "kept"}}),
              "success: Saved the 2024-03 financial snapshot.");
    // Writing the form's cash would have put 50000 back over the other page's 60000.
    EXPECT_EQ(cell("2024-03", "cash_cents").as_int(), 60000);
    EXPECT_EQ(cell("2024-03", "roth_ira_cents").as_int(), 80000);
    EXPECT_EQ(cell("2024-03", "notes").as_text(), "kept");
    // The unchanged cash cell did not touch the mirrored balance either.
    EXPECT_EQ(balance_on(cash_account(), "2024-03-31"), std::nullopt);
}

TEST_F(SnapshotGrid, AnEmptyFieldNeverDeletesABalanceThatEvidenceOwns) {
    const std::int64_t roth = account("Roth", "roth_ira", "asset", true, "roth_ira_cents");
    const std::int64_t mortgage =
        account("Home loan", "mortgage", "liability", true, "mortgage_debt_cents");
    // This balance names its evidence while the next two do not, and that alone decides which of
    // them a blank field may delete.
    balance(roth, "2024-03-31", 70000, "retirement_statement");
    balance(mortgage, "2024-03-31", 9000000);
    balance(cash_account(), "2024-03-31", 100);
    db().execute(R"sql(
        INSERT INTO financial_snapshots (month, roth_ira_cents, mortgage_debt_cents, cash_cents)
        VALUES ('2024-03', 70000, 9000000, 100))sql");
    commit();
    // A blank field whose original had a value means clear it. Cash comes without an original at
    // all and is still treated as changed, so its balance goes too.
    EXPECT_EQ(save_month({{"month", "2024-03"},
                          {"roth_ira", ""},
                          {"roth_ira_original", "700.00"},
                          {"mortgage_debt", ""},
                          {"mortgage_debt_original", "90000.00"},
                          {"cash", ""}}),
              "success: Saved the 2024-03 financial snapshot.");
    // The cell and the balance part ways here: the grid cell is emptied although the statement's
    // balance stays.
    EXPECT_TRUE(cell("2024-03", "roth_ira_cents").is_null());
    EXPECT_EQ(balance_on(roth, "2024-03-31"), 70000);  // owned by the statement: kept
    EXPECT_EQ(balance_on(mortgage, "2024-03-31"), std::nullopt);
    EXPECT_EQ(balance_on(cash_account(), "2024-03-31"), std::nullopt);
}

TEST_F(SnapshotGrid, TheCellEditorAnswersJsonForEveryOutcome) {
    const std::int64_t roth = account("Roth", "roth_ira", "asset", true, "roth_ira_cents");
    // An inactive account must get the same 404 as an id that does not exist.
    const std::int64_t archived = account("Old", "savings", "asset", false);
    commit();
    // The body names its cell either by field or by account_id, and a successful answer repeats
    // whichever was used. Answers are compared as parsed JSON, so key order and spacing do not
    // matter.
    struct Case {
        const char* target;
        nlohmann::json body;
        int status;
        nlohmann::json answer;
    };
    // Eight refused edits come before the two that save, all on one profile. The leftover can be
    // set in the month form but not here. "1e20" reads as a number, yet in cents it exceeds a
    // 64-bit integer. A negative amount gets a different message by field than by account.
    const Case cases[] = {
        {"/financial-snapshots/2024-13",
         {{"field", "cash"}, {"value", "1"}},
         400,
         {{"ok", false}, {"error", "Invalid snapshot month."}}},
        {"/financial-snapshots/2024-02",
         {{"field", "leftover"}, {"value", "1"}},
         400,
         {{"ok", false}, {"error", "That balance is not editable."}}},
        {"/financial-snapshots/2024-02",
         {{"field", "cash"}, {"value", "abc"}},
         400,
         {{"ok", false}, {"error", "Enter a valid dollar amount."}}},
        {"/financial-snapshots/2024-02",
         {{"field", "cash"}, {"value", "-1"}},
         400,
         {{"ok", false}, {"error", "Balances cannot be negative."}}},
        {"/financial-snapshots/2024-02",
         {{"account_id", 9999}, {"value", "1"}},
         404,
         {{"ok", false}, {"error", "That balance account is unavailable."}}},
        {"/financial-snapshots/2024-02",
         {{"account_id", archived}, {"value", "1"}},
         404,
         {{"ok", false}, {"error", "That balance account is unavailable."}}},
        {"/financial-snapshots/2024-02",
         {{"account_id", roth}, {"value", "1e20"}},
         400,
         {{"ok", false}, {"error", "That dollar amount is outside the supported range."}}},
        {"/financial-snapshots/2024-02",
         {{"account_id", roth}, {"value", "-5"}},
         400,
         {{"ok", false},
          {"error", "Balances use a positive magnitude; account type supplies the sign."}}},
        {"/financial-snapshots/2024-02",
         {{"field", "cash"}, {"value", "$1,234.56"}},
         200,
         {{"ok", true}, {"month", "2024-02"}, {"field", "cash"}, {"value_cents", 123456}}},
        {"/financial-snapshots/2024-02",
         {{"account_id", roth}, {"value", "2500"}},
         200,
         {{"ok", true}, {"month", "2024-02"}, {"account_id", roth}, {"value_cents", 250000}}},
    };
    for (const auto& c : cases) {
        const auto res = post_json(c.target, c.body);
        EXPECT_EQ(res.status, c.status) << c.body.dump();
        EXPECT_EQ(nlohmann::json::parse(res.body), c.answer) << c.body.dump();
    }
    EXPECT_EQ(cell("2024-02", "cash_cents").as_int(), 123456);
    // This edit named the account, and the account's key led it to the grid column.
    EXPECT_EQ(cell("2024-02", "roth_ira_cents").as_int(), 250000);
    EXPECT_EQ(cell("2024-02", "source").as_text(), "inline edit");
    EXPECT_EQ(balance_on(cash_account(), "2024-02-29"), 123456);
    EXPECT_EQ(balance_on(roth, "2024-02-29"), 250000);
    // No date is needed in the query because this account has a single balance.
    EXPECT_EQ(db().scalar("SELECT source FROM account_balance_snapshots WHERE account_id = :id",
                          {{":id", roth}})
                  .as_text(),
              "inline edit");
    // Refused edits wrote nothing.
    EXPECT_EQ(count("SELECT COUNT(*) FROM account_balance_snapshots"), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM financial_snapshots"), 1);
}

TEST_F(SnapshotGrid, ABlankCellEmptiesItAndDeletesOnlyABalanceNoEvidenceOwns) {
    const std::int64_t roth = account("Roth", "roth_ira", "asset", true, "roth_ira_cents");
    balance(roth, "2024-02-29", 70000, "retirement_statement");
    balance(cash_account(), "2024-02-29", 500);
    db().execute(R"sql(
        INSERT INTO financial_snapshots (month, roth_ira_cents, cash_cents)
        VALUES ('2024-02', 70000, 500))sql");
    commit();
    // An empty value clears the cell and, as no evidence owns the cash balance, deletes that
    // balance as well. The answer then carries a null amount.
    auto res = post_json("/financial-snapshots/2024-02", {{"field", "cash"}, {"value", ""}});
    EXPECT_EQ(nlohmann::json::parse(res.body)["value_cents"], nullptr);
    EXPECT_TRUE(cell("2024-02", "cash_cents").is_null());
    EXPECT_EQ(balance_on(cash_account(), "2024-02-29"), std::nullopt);

    // A value of spaces counts as blank. The cell is emptied, but the balance of the same month
    // end belongs to a statement and stays.
    res = post_json("/financial-snapshots/2024-02", {{"field", "roth_ira"}, {"value", " "}});
    EXPECT_EQ(res.status, 200);
    EXPECT_TRUE(cell("2024-02", "roth_ira_cents").is_null());
    EXPECT_EQ(balance_on(roth, "2024-02-29"), 70000);

    // Addressed by account, the same blank value answers with the 70000 that remains, so the reply
    // gives the stored balance and not the requested one.
    res = post_json("/financial-snapshots/2024-02", {{"account_id", roth}, {"value", ""}});
    EXPECT_EQ(nlohmann::json::parse(res.body)["value_cents"], 70000);
    EXPECT_EQ(balance_on(roth, "2024-02-29"), 70000);
}

TEST_F(SnapshotGrid, TheOverviewDrawsTheGridAndTheMonthFormWithWhatItShows) {
    db().execute(R"sql(
        INSERT INTO financial_snapshots (month, cash_cents, savings_rate_basis_points)
        VALUES ('2024-05', 123456, -305))sql");
    commit();
    // The second parameter picks the month that the form is filled with.
    const std::string page = client_.get("/?year=2024&snapshot_month=2024-05").body;
    // The grid carries the month's own address, the one the cell editor posts its JSON to; the
    // month form posts to the address without a month.
    EXPECT_THAT(page, HasSubstr(R"(action="/financial-snapshots/2024-05")"));
    // The originals are drawn as plain decimals, without a dollar sign or separators. The next
    // save sends them back to tell which fields changed.
    EXPECT_THAT(page, HasSubstr(R"(name="cash_original" value="1234.56")"));
    // A negative rate between whole percents checks the sign and the padding: -305 basis points
    // must read -3.05, not -3.5 or -3.-5.
    EXPECT_THAT(page, HasSubstr(R"(name="savings_rate_original" value="-3.05")"));
    EXPECT_THAT(page, HasSubstr(R"(id="snapshot-month" name="month" value="2024-05")"));
}
