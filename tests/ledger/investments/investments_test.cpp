// Investment performance from month-end balances and external flows, the account-kind
// predicates, and the two flow actions of the accounts page.

#include "ledger/investments/investments.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "ledger/investments/investment_performance.hpp"
#include "ledger/transactions/transactions_fixture.hpp"
#include "support/test_profile.hpp"

using namespace quorvanta;
using namespace quorvanta::ledger;
using ::testing::HasSubstr;
using testing_support::only_flash;

namespace {

// Expected redirect target after a flow is added, refused or deleted; the fragment leads to the
// performance section.
constexpr const char* PERFORMANCE = "/accounts?view=reserves#investment-performance";

// Helpers insert through one shared handle and leave the transaction open. Tests that call
// investment_performance on that handle need no commit, while tests that go through the client do.
class Investments : public ::testing::Test {
protected:
    Investments() : db_(profile_.db()) {}

    Db& db() { return *db_; }
    // Checks for an open transaction first, so it can also be called when nothing is pending.
    void commit() {
        if (db_->in_transaction()) db_->commit();
    }
    // The kind is the same for all accounts here; whether one appears in the results is varied
    // through the retirement and active flags.
    std::int64_t account(const std::string& name, bool retirement = true, int order = 100,
                         bool active = true) {
        db_->execute(
            R"sql(
            INSERT INTO accounts (name, kind, include_in_retirement, display_order, active)
            VALUES (:name, 'roth_ira', :retirement, :order, :active))sql",
            {{":name", name}, {":retirement", retirement}, {":order", order}, {":active", active}});
        return db_->last_insert_rowid();
    }
    void balance(std::int64_t account_id, const std::string& date, std::int64_t cents) {
        db_->execute(R"sql(
            INSERT INTO account_balance_snapshots (account_id, as_of_date, balance_cents)
            VALUES (:account, :date, :cents))sql",
                     {{":account", account_id}, {":date", date}, {":cents", cents}});
    }
    // Stores the amount with the sign it is given, unlike the web form, which sets the sign from
    // the flow type.
    void flow(std::int64_t account_id, const std::string& date, std::int64_t cents,
              const std::string& type = "contribution") {
        db_->execute(
            R"sql(
            INSERT INTO account_external_flows (account_id, effective_date, amount_cents, flow_type)
            VALUES (:account, :date, :cents, :type))sql",
            {{":account", account_id}, {":date", date}, {":cents", cents}, {":type", type}});
    }

    TestProfile profile_;
    // Must stay below profile_, because the constructor takes this handle from it.
    std::unique_ptr<Db> db_;
};

// "month account opening ending net gain return" for each row, joined by "; ".
std::string describe(const std::vector<PerformanceRow>& rows) {
    std::string out;
    for (const auto& row : rows) {
        if (!out.empty()) out += "; ";
        // A row reads, for example, 2024-01 Jan A fund 10000 10100 0 100 100. A missing return is
        // written as none to keep it apart from a return of 0.
        out += row.month + " " + row.month_name + " " + row.account + " " +
               std::to_string(row.opening_cents) + " " + std::to_string(row.ending_cents) + " " +
               integer_text(row.net_flow_cents) + " " + integer_text(row.gain_cents) + " " +
               (row.return_basis_points ? integer_text(*row.return_basis_points) : "none");
    }
    return out;
}

}  // namespace

// The gain is ending minus opening minus net flow, and the return is that gain over the opening
// plus each flow times the share of the month it was invested. Flows on day d of this 29-day
// February weigh (30 - d)/29.
TEST_F(Investments, AMonthsReturnWeighsEachFlowByTheDaysItWasInvested) {
    // The opening balance comes last with a default, so only the rounding cases need to give their
    // own.
    struct Case {
        const char* label;
        std::vector<std::tuple<const char*, std::int64_t, const char*>> flows;
        std::int64_t ending;
        const char* expected;
        std::int64_t opening = 50000;
    };
    // With 1450 added on the 1st, the gain is 53000 - 50000 - 1450 = 1550 over 51450, or 301 basis
    // points. Added on the 29th it weighs only 50, so 1550 over 50050 gives 310. The flows of the
    // 15th net to -1500 at 15/29, so 1500 over about 49224 gives 305. Gains of 1, 3 and -3 on
    // 20000 are 0.5, 1.5 and -1.5 basis points. In the last case the base is 50000 - 60000, which
    // is negative, so there is no return.
    const Case cases[] = {
        {"a contribution on the 1st weighs the whole month",
         {{"2024-02-01", 1450, "contribution"}},
         53000,
         "1450 1550 301"},
        {"one on the last day weighs 1/29",
         {{"2024-02-29", 1450, "contribution"}},
         53000,
         "1450 1550 310"},
        {"a fee is no flow",
         {{"2024-02-01", 1450, "contribution"}, {"2024-02-10", 2500, "fee"}},
         53000,
         "1450 1550 301"},
        {"withdrawals and other flows count",
         {{"2024-02-15", -2000, "withdrawal"}, {"2024-02-15", 500, "other"}},
         50000,
         "-1500 1500 305"},
        {"flows outside the month are left out",
         {{"2024-01-31", 1450, "contribution"}, {"2024-03-01", 1450, "contribution"}},
         53000,
         "0 3000 600"},
        {"an exact half basis point rounds down to even", {}, 20001, "0 1 0", 20000},
        {"and up to even", {}, 20003, "0 3 2", 20000},
        {"a negative half rounds to even too", {}, 19997, "0 -3 -2", 20000},
        {"withdrawing more than the opening leaves no return",
         {{"2024-02-01", -60000, "withdrawal"}},
         0,
         "-60000 10000 none"},
    };
    for (const auto& c : cases) {
        // Each case has to start without accounts, or the check for a single row would fail from
        // the second case on.
        db().execute("DELETE FROM accounts");
        const std::int64_t id = account("Roth");
        balance(id, "2024-01-31", c.opening);
        balance(id, "2024-02-15", 99999);  // a mid-month balance plays no part
        balance(id, "2024-02-29", c.ending);
        for (const auto& [date, cents, type] : c.flows) flow(id, date, cents, type);
        const auto rows = investment_performance(db(), 2024);
        // February is the only month with a balance on both its own last day and that of the month
        // before.
        ASSERT_EQ(rows.size(), 1u) << c.label;
        EXPECT_EQ(
            integer_text(rows[0].net_flow_cents) + " " + integer_text(rows[0].gain_cents) + " " +
                (rows[0].return_basis_points ? integer_text(*rows[0].return_basis_points) : "none"),
            c.expected)
            << c.label;
    }
}

// A row needs two month-end balances in succession, and its account must be active and flagged for
// retirement.
TEST_F(Investments, OnlyMonthsWithBothMonthEndBalancesOfActiveRetirementAccountsAreShown) {
    // B is created before A with the same display order, so the expected A before B shows that
    // ties go by name. Z first leads only because its order is 5.
    const std::int64_t b = account("B fund", true, 10);
    const std::int64_t a = account("A fund", true, 10);
    const std::int64_t first = account("Z first", true, 5);
    const std::int64_t taxable = account("Taxable", false);
    // Its display order of 1 would put it at the top if inactive accounts were listed.
    const std::int64_t closed = account("Closed", true, 1, false);
    for (const auto id : {a, b, first, taxable, closed}) {
        // January takes its opening balance from the last day of the previous year.
        balance(id, "2023-12-31", 10000);
        balance(id, "2024-01-31", 10100);
    }
    balance(a, "2024-04-30", 10200);  // no balance on 31 March: no April row
    balance(a, "2024-12-31", 10000);
    // Stored after the December balance, yet it serves as December's opening. November gets no row
    // of its own, because there is no balance for 31 October.
    balance(a, "2024-11-30", 10000);
    EXPECT_EQ(describe(investment_performance(db(), 2024)),
              "2024-01 Jan Z first 10000 10100 0 100 100; "
              "2024-01 Jan A fund 10000 10100 0 100 100; "
              "2024-01 Jan B fund 10000 10100 0 100 100; "
              "2024-12 Dec A fund 10000 10000 0 0 0");
    // December 2023 has an ending balance but nothing for 30 November, so that year stays empty.
    EXPECT_EQ(describe(investment_performance(db(), 2023)), "");
}

TEST(InvestmentKinds, KindsAreTestedTrimmedAndCaseFolded) {
    // The two predicates are not opposites: checking, credit_card and the empty kind are neither.
    const std::tuple<const char*, bool, bool> cases[] = {
        {" Roth_IRA ", true, false},       {"brokerage", true, false},
        {"TRADITIONAL_401K", true, false}, {"roth_401k", true, false},
        {"traditional_ira", true, false},  {"checking", false, false},
        {"MORTGAGE", false, true},         {" loan", false, true},
        {"credit_card", false, false},     {"", false, false},
    };
    for (const auto& [kind, investment, liability] : cases) {
        EXPECT_EQ(is_investment_account_kind(kind), investment) << "kind: " << kind;
        EXPECT_EQ(is_liability_detail_account_kind(kind), liability) << "kind: " << kind;
    }
}

// Posts valid and invalid forms one after another to the same account and checks the flash, the
// row count and the stored cents each time.
TEST_F(Investments, TheFlowFormStoresSignedAmountsAndRefusesBadInput) {
    const std::int64_t id = account("Roth");
    // The account has to be committed before the client can post to it.
    commit();
    auto client = profile_.client();
    client.get("/accounts?view=reserves");
    const std::string target = "/accounts/" + std::to_string(id) + "/flows";
    struct Case {
        web::Fields fields;
        const char* flash;
        // No value means the form must be refused and no row added.
        std::optional<std::int64_t> stored;
    };
    // The flow type decides the sign: a withdrawal of 500 or -500 is stored as -50000, and -$14.50
    // without a type becomes a contribution of 1450. A fee stays positive. 0.001 is a valid number
    // but comes to zero cents, so it gets the message about zero and not the one about a bad
    // amount. 30 February has the right form but is no date.
    const Case cases[] = {
        {{{"flow_type", "withdrawal"}, {"amount", "500"}, {"effective_date", "2024-02-10"}},
         "success: External investment flow recorded.",
         -50000},
        {{{"flow_type", "withdrawal"}, {"amount", "-500"}, {"effective_date", "2024-02-10"}},
         "success: External investment flow recorded.",
         -50000},
        {{{"amount", "-$14.50"}, {"effective_date", "2024-02-01"}, {"notes", "  payroll  "}},
         "success: External investment flow recorded.",
         1450},
        {{{"flow_type", "fee"}, {"amount", "25"}, {"effective_date", "2024-02-03"}},
         "success: External investment flow recorded.",
         2500},
        {{{"flow_type", "dividend"}, {"amount", "5"}, {"effective_date", "2024-02-01"}},
         "error: Choose a valid flow type.",
         std::nullopt},
        {{{"amount", ""}, {"effective_date", "2024-02-01"}},
         "error: Enter a valid dollar amount.",
         std::nullopt},
        {{{"amount", "0.001"}, {"effective_date", "2024-02-01"}},
         "error: Enter a flow amount other than zero.",
         std::nullopt},
        {{{"amount", "5"}, {"effective_date", "2024-02-30"}},
         "error: Choose a valid flow date.",
         std::nullopt},
    };
    for (const auto& c : cases) {
        const auto before = db().scalar("SELECT COUNT(*) FROM account_external_flows").as_int();
        const auto res = client.post(target, c.fields);
        // Refused forms redirect to the same place as accepted ones, so only the flash tells them
        // apart.
        EXPECT_EQ(res.header("Location"), PERFORMANCE);
        EXPECT_EQ(only_flash(client.follow(res)), c.flash) << c.fields.begin()->second;
        const auto after = db().scalar("SELECT COUNT(*) FROM account_external_flows").as_int();
        EXPECT_EQ(after, before + (c.stored ? 1 : 0)) << c.flash;
        if (c.stored) {
            // The newest row is the one just added, as the count has already gone up by one.
            EXPECT_EQ(db().scalar("SELECT amount_cents FROM account_external_flows "
                                  "ORDER BY id DESC LIMIT 1")
                          .as_int(),
                      *c.stored);
        }
    }
    // 1450 occurs only once among the stored amounts, so this finds the note, now without its
    // surrounding blanks.
    EXPECT_EQ(
        db().scalar("SELECT notes FROM account_external_flows WHERE amount_cents = 1450").as_text(),
        "payroll");
    // The oldest entry belongs to the first case. Its JSON has the final signed amount, keys in
    // alphabetical order and no notes key, since that form sent none.
    EXPECT_EQ(
        db().scalar("SELECT after_json FROM audit_log WHERE action = 'created' "
                    "AND entity_type = 'account_external_flow' ORDER BY id LIMIT 1")
            .as_text(),
        R"({"account_id": )" + std::to_string(id) +
            R"(, "amount_cents": -50000, "effective_date": "2024-02-10", "flow_type": "withdrawal"})");
    // An unknown account leads to a flash message, whereas deleting an unknown flow below is a
    // 404.
    EXPECT_EQ(only_flash(client.follow(client.post(
                  "/accounts/9999/flows", {{"amount", "5"}, {"effective_date", "2024-02-01"}}))),
              "error: That account no longer exists.");
}

// The page has to work out the return from the flows that exist now, so removing one changes the
// percentage.
TEST_F(Investments, DeletingAFlowRecalculatesTheReturnShownOnThePage) {
    const std::int64_t id = account("Roth");
    balance(id, "2024-01-31", 50000);
    balance(id, "2024-02-29", 53000);
    flow(id, "2024-02-01", 1450);
    // Has to be read straight after the flow is inserted, because a further insert on this handle
    // would replace the value.
    const std::int64_t flow_id = db().last_insert_rowid();
    commit();
    auto client = profile_.client();
    // 1550 of gain over 51450 is 301 basis points, shown as 3.01%.
    EXPECT_THAT(client.get("/accounts?view=reserves&year=2024").body, HasSubstr("3.01%"));
    EXPECT_EQ(client.post("/account-flows/9999/delete").status, 404);
    const auto res = client.post("/account-flows/" + std::to_string(flow_id) + "/delete");
    EXPECT_EQ(res.header("Location"), PERFORMANCE);
    const auto page = client.follow(res);
    EXPECT_EQ(only_flash(page),
              "success: External investment flow deleted; performance was recalculated.");
    EXPECT_EQ(db().scalar("SELECT COUNT(*) FROM account_external_flows").as_int(), 0);
    // The row itself is gone, so the audit entry is where its former amount can still be found.
    EXPECT_THAT(db().scalar("SELECT before_json FROM audit_log WHERE action = 'deleted'").as_text(),
                HasSubstr(R"("amount_cents": 1450)"));
    // 30.00 of gain over 500.00 with no flows.
    EXPECT_THAT(client.get("/accounts?view=reserves&year=2024").body, HasSubstr("6.00%"));
}
