// Financial history: leftover and savings rate from the ledger or the grid, and net worth from
// dated balances (with their counted accounts) or from the grid.

#include "insights/financial_history.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "insights/ledger_seed.hpp"

using namespace quorvanta;
using namespace quorvanta::insights;
using quorvanta::testing::LedgerSeed;
using quorvanta::testing::Txn;

namespace {

// Writes a missing figure as "none", so that it cannot pass for a zero and can stand beside
// numbers in the expected tables.
std::string text(const std::optional<Int128>& value) {
    return value ? integer_text(*value) : "none";
}

// The helpers insert rows without committing. Each test finishes its seeding with seed_.commit()
// and only then builds the history or requests the page.
class History : public ::testing::Test {
protected:
    Db& db() { return seed_.db(); }
    // Adds an account that takes part in net worth. Without a start date it counts in every month
    // tested here; with one it counts from the month of that date. The returned id is what
    // balance() expects.
    std::int64_t account(const std::string& name, const std::string& side,
                         std::optional<std::string> start = std::nullopt, int order = 100) {
        db().execute(R"sql(
            INSERT INTO accounts (name, balance_side, include_in_position, position_start_date,
                                  display_order)
            VALUES (:name, :side, 1, :start, :order))sql",
                     {{":name", name}, {":side", side}, {":start", start}, {":order", order}});
        return db().last_insert_rowid();
    }
    // Debts are given as positive cents. The account's side decides the sign in net worth: 110000
    // on an asset and 29000 on a liability give 81000.
    void balance(std::int64_t account_id, const std::string& date, std::int64_t cents) {
        db().execute(R"sql(
            INSERT INTO account_balance_snapshots (account_id, as_of_date, balance_cents)
            VALUES (:a, :d, :c))sql",
                     {{":a", account_id}, {":d", date}, {":c", cents}});
    }
    // Columns and values are pasted into the SQL as they are, so both lists need the same order
    // and text values need their own quotes, as in 'workbook import'. Columns left out keep the
    // table's default.
    void grid(const std::string& month, const std::string& columns, const std::string& values) {
        db().execute("INSERT INTO financial_snapshots (month, " + columns + ") VALUES ('" + month +
                     "', " + values + ")");
    }
    // Works only for a history built for one year, whose rows run from January at index 0. A
    // number outside the rows makes at() throw instead of reading past the end.
    const HistoryRow& month(const FinancialHistory& history, int number) {
        return history.rows.at(static_cast<std::size_t>(number - 1));
    }

    LedgerSeed seed_;
};

}  // namespace

TEST_F(History, LeftoverAndSavingsRateComeFromTheLedgerElseFromTheGrid) {
    // January: a quarter of the income is left over; a transfer and a soft duplicate do not count.
    seed_.add(Txn("2024-01-05", "Employer", 400000, "Income"));
    // The id is kept so that the next row can name this one as the row it duplicates. If that copy
    // counted, January would end at -220000 instead of 100000.
    const std::int64_t rent = seed_.add(Txn("2024-01-06", "Landlord", -320000, "Rent"));
    seed_.add(Txn("2024-01-06", "Landlord", -320000, "Rent", "auto", false, rent));
    // The refund raises the leftover but not the income: 400000 - 320000 + 20000 = 100000, and
    // 100000 / 400000 is 2500 basis points. Taken as income it would give about 2381.
    seed_.add(Txn("2024-01-07", "Store", 20000, "Refunds"));
    seed_.add(Txn("2024-01-08", "To savings", -50000, "Transfers"));
    // February: activity without income leaves no rate, whatever the grid holds.
    seed_.add(Txn("2024-02-03", "Store", -1000, "Groceries"));
    // Neither figure may show up in February's results: one ledger row is enough to set the grid
    // aside, even for the rate that the ledger cannot give.
    grid("2024-02", "leftover_cents, savings_rate_basis_points", "777, 4000");
    // March: no activity, so the grid's figures stand in.
    grid("2024-03", "leftover_cents, savings_rate_basis_points, source",
         "5000, 1234, 'workbook import'");
    // April and May: exact halves of a basis point round to even.
    seed_.add(Txn("2024-04-01", "Employer", 20000, "Income"));
    // April keeps 1 cent of 20000, which is 0.5 basis points and rounds to 0. May keeps 3 cents,
    // which is 1.5 and rounds to 2. Rounding halves up would fail April, and rounding them down
    // would fail May.
    seed_.add(Txn("2024-04-02", "Store", -19999, "Groceries"));
    seed_.add(Txn("2024-05-01", "Employer", 20000, "Income"));
    seed_.add(Txn("2024-05-02", "Store", -19997, "Groceries"));
    seed_.commit();

    const FinancialHistory history = financial_history(db(), 2024);
    ASSERT_EQ(history.rows.size(), 12u);
    struct Expected {
        int month;
        const char* leftover;
        const char* rate;
        const char* leftover_source;
        const char* rate_source;
    };
    // June has neither ledger rows nor a grid row, so both its figures and its sources are "none".
    // February's missing rate still names the ledger as its source.
    const Expected expected[] = {
        {1, "100000", "2500", "ledger", "ledger"},
        {2, "-1000", "none", "ledger", "ledger"},
        {3, "5000", "1234", "snapshot_fallback", "snapshot_fallback"},
        {4, "1", "0", "ledger", "ledger"},
        {5, "3", "2", "ledger", "ledger"},
        {6, "none", "none", "none", "none"},
    };
    for (const auto& e : expected) {
        const HistoryRow& row = month(history, e.month);
        EXPECT_EQ(text(row.leftover_cents), e.leftover) << row.month;
        EXPECT_EQ(text(row.savings_rate_basis_points), e.rate) << row.month;
        EXPECT_EQ(row.leftover_source, e.leftover_source) << row.month;
        EXPECT_EQ(row.savings_rate_source, e.rate_source) << row.month;
    }
    // The label follows the grid row's source text, not whether the fallback was used: March's row
    // came from a workbook import, while February's names no source and its ledger figures win.
    EXPECT_EQ(month(history, 3).snapshot_fallback_label, "Imported fallback");
    EXPECT_EQ(month(history, 2).snapshot_fallback_label, "Snapshot fallback");
    // A month without a grid row still carries a snapshot object, so its fields can be read
    // without a check.
    EXPECT_EQ(month(history, 6).snapshot["source"], "inline");
    EXPECT_EQ(month(history, 1).name, "Jan");
    // The row's own figures override the grid's fields of the same name.
    const nlohmann::json february = month(history, 2).to_json();
    // The grid holds 777 and 4000 for these fields. The missing rate must come out as null and not
    // let the grid's 4000 show through.
    EXPECT_EQ(february["leftover_cents"], -1000);
    EXPECT_EQ(february["savings_rate_basis_points"], nullptr);
    EXPECT_EQ(february["month"], "2024-02");
}

TEST_F(History, DatedBalancesGiveNetWorthOverTheAccountsCountedEachMonth) {
    const std::int64_t home = account("Checking", "asset", std::nullopt, 10);
    const std::int64_t card = account("Card", "liability", std::nullopt, 20);
    // The start date falls in March, so January and February are complete without this account,
    // and March is the first month that needs its balance.
    const std::int64_t later = account("Brokerage", "asset", "2024-03-15", 30);
    // December lies outside the requested year but supplies January's comparison: 100000 - 30000 =
    // 70000, so January's 81000 is a gain of 11000.
    balance(home, "2023-12-31", 100000);
    balance(card, "2023-12-31", 30000);
    balance(home, "2024-01-10", 105000);
    balance(home, "2024-01-31", 110000);  // the later date in the month wins
    balance(card, "2024-01-31", 29000);
    balance(home, "2024-02-29", 120000);  // the card has no February balance
    balance(home, "2024-03-31", 130000);
    balance(card, "2024-03-31", 28000);
    balance(later, "2024-03-20", 50000);
    balance(home, "2024-04-30", 140000);
    balance(card, "2024-04-30", 27000);
    balance(later, "2024-04-30", 60000);
    grid("2024-01", "cash_cents", "1");  // a grid row does not replace dated balances
    seed_.commit();

    const FinancialHistory history = financial_history(db(), 2024);
    EXPECT_TRUE(history.uses_generic_balances);
    ASSERT_EQ(history.balance_accounts.size(), 3u);
    // Joins assets, debts, net worth, gain and previous net worth, then the flags that are set.
    // Comparing one string means that an unexpected flag fails the test too.
    const auto describe = [&](int number) {
        const HistoryRow& row = month(history, number);
        return text(row.assets_cents) + " " + text(row.debts_cents) + " " +
               text(row.net_worth_cents) + " " + text(row.gain_loss_cents) + " " +
               text(row.previous_net_worth_cents) + (row.complete ? " complete" : "") +
               (row.position_basis_changed ? " changed" : "");
    };
    EXPECT_EQ(describe(1), "110000 29000 81000 11000 70000 complete");
    // With the card's balance missing, the known assets are still summed, but debts, net worth and
    // gain stay empty, so a partial sum never passes for net worth.
    EXPECT_EQ(describe(2), "120000 none none none 81000");
    // 130000 + 50000 - 28000 = 152000. There is no gain, as February has no net worth to compare
    // with and the Brokerage account has just joined the basis.
    EXPECT_EQ(describe(3), "180000 28000 152000 none none complete changed");
    EXPECT_EQ(describe(4), "200000 27000 173000 21000 152000 complete");
    EXPECT_EQ(describe(5), "none none none none 173000");
    // The map is keyed by the account id as text and holds the balances used for the month.
    // Brokerage is absent because it does not count yet.
    EXPECT_EQ(month(history, 1).balances,
              (std::map<std::string, std::int64_t>{{std::to_string(home), 110000},
                                                   {std::to_string(card), 29000}}));
    // This is an index into rows, not a month number: April is index 3. The months after it have
    // no balances and are not complete.
    ASSERT_TRUE(history.latest_complete);
    EXPECT_EQ(history.rows[*history.latest_complete].month, "2024-04");
}

TEST_F(History, AMonthBeforeEveryAccountStartsCountsNothingAndIsComplete) {
    const std::int64_t later = account("Savings", "asset", "2024-06-01");
    balance(later, "2024-06-30", 5000);
    seed_.commit();
    const FinancialHistory history = financial_history(db(), 2024);
    // With no account to wait for, nothing is missing, so the month is complete with a net worth
    // of 0, and February's gain is 0 - 0 = 0.
    EXPECT_TRUE(month(history, 1).complete);
    EXPECT_EQ(text(month(history, 1).net_worth_cents), "0");
    EXPECT_EQ(text(month(history, 2).gain_loss_cents), "0");
    EXPECT_TRUE(month(history, 6).position_basis_changed);
    // The 5000 that arrives with the new account is not reported as a gain, because the set of
    // counted accounts changed in June.
    EXPECT_EQ(text(month(history, 6).gain_loss_cents), "none");
}

TEST_F(History, WithoutDatedBalancesTheGridGivesNetWorth) {
    // The first five columns are assets and the last two are debts. December gives 1500 - 1000 =
    // 500 and January 1600 - 900 = 700, hence the gain of 200.
    const std::string all =
        "cash_cents, ally_savings_cents, merrill_taxable_cents, roth_ira_cents, "
        "roth_401k_cents, mortgage_debt_cents, parents_debt_cents";
    grid("2023-12", all, "100, 200, 300, 400, 500, 1000, 0");
    grid("2024-01", all, "200, 200, 300, 400, 500, 900, 0");
    // Only two of the seven columns are filled, so February is incomplete and has no gain,
    // although the cash is known.
    grid("2024-02", "cash_cents, ally_savings_cents", "200, 200");
    // A position account with no balance at all leaves the grid in charge.
    account("Checking", "asset");
    seed_.commit();

    const FinancialHistory history = financial_history(db(), 2024);
    EXPECT_FALSE(history.uses_generic_balances);
    const HistoryRow& january = month(history, 1);
    EXPECT_EQ(text(january.assets_cents), "1600");
    EXPECT_EQ(text(january.debts_cents), "900");
    EXPECT_EQ(text(january.net_worth_cents), "700");
    EXPECT_EQ(text(january.previous_net_worth_cents), "500");
    EXPECT_EQ(text(january.gain_loss_cents), "200");
    EXPECT_TRUE(january.balances.empty());
    EXPECT_FALSE(month(history, 2).complete);
    EXPECT_EQ(text(month(history, 2).gain_loss_cents), "none");

    // Without a year: the grid's months, in order.
    const FinancialHistory every = financial_history(db(), std::nullopt);
    ASSERT_EQ(every.rows.size(), 3u);
    // Rows are indexed directly here, since without a year the first row is the oldest grid month
    // and not January.
    EXPECT_EQ(every.rows[0].month, "2023-12");
    EXPECT_EQ(every.rows[2].month, "2024-02");
    EXPECT_EQ(text(every.rows[1].gain_loss_cents), "200");
}

TEST_F(History, TheOverviewShowsTheYearsHistory) {
    seed_.add(Txn("2024-01-05", "Employer", 400000, "Income"));
    seed_.add(Txn("2024-01-06", "Landlord", -300000, "Rent"));
    seed_.commit();
    // The client works on the same profile's app, so the committed rows reach the page: 400000 -
    // 300000 leaves $1,000.00, which is 25.00% of the income.
    TestClient client(seed_.profile().app());
    const std::string page = client.get("/?year=2024").body;
    EXPECT_THAT(page, ::testing::HasSubstr("25.00%"));
    EXPECT_THAT(page, ::testing::HasSubstr("$1,000.00"));
}
