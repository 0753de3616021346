/*
 * Checks how SimpleFIN rows on investment and loan accounts are taken out of reports and, for
 * investments, netted into generated external flows. Each test inserts rows through Activity, runs
 * a normalize function and reads the transactions, flows and audit log afterwards. The functions
 * are run again after edits, because flows have to follow their source rows while a run with
 * nothing new must change nothing.
 */
#include "ledger/investments/investment_activity.hpp"

#include <gtest/gtest.h>

#include "ledger/accounts/accounting.hpp"
#include "support/test_profile.hpp"

namespace quorvanta {
namespace {

// The profile is declared before the handle taken from it, so the handle is also destroyed first.
struct Activity {
    TestProfile profile;
    std::unique_ptr<Db> db = profile.db();
    int next = 0;

    // Goes through save_account, with the balance side that belongs to the kind, rather than a
    // bare insert.
    std::int64_t account(const std::string& kind) {
        ledger::AccountInput input;
        input.name = "Account " + kind;
        input.kind = kind;
        input.balance_side = std::string(ledger::default_balance_side(kind));
        const std::int64_t id = ledger::save_account(*db, std::nullopt, input);
        db->commit();
        return id;
    }

    // The insert is not committed here; that is enough because the tests read and normalize
    // through this same handle.
    std::int64_t row(std::int64_t account, const std::string& date, std::int64_t cents,
                     const std::string& merchant, const std::string& source = "simplefin:fid",
                     const std::string& category = "") {
        // Rows start with the reporting kind transfer, so a later change to auto is visible. If no
        // category has the given name, the subquery is NULL and the row has no category.
        db->execute(R"sql(
            INSERT INTO transactions (external_id, posted_date, merchant, amount_cents, account_id,
                source, reporting_kind, category_id)
            VALUES (:e, :d, :m, :c, :a, :s, 'transfer',
                    (SELECT id FROM categories WHERE name = :category)))sql",
                    {{":e", "x:" + std::to_string(++next) + merchant + date},
                     {":d", date},
                     {":m", merchant},
                     {":c", cents},
                     {":a", account},
                     {":s", source},
                     {":category", category}});
        return db->last_insert_rowid();
    }

    // The result is dereferenced unchecked, so the account must have a flow. With several flows it
    // is not defined which one comes back.
    Row flow(std::int64_t account) {
        return *db->query_one("SELECT * FROM account_external_flows WHERE account_id = :a",
                              {{":a", account}});
    }
    std::int64_t count(const std::string& sql) { return db->scalar(sql).as_int(); }
};

TEST(InvestmentActivity, AllocationLegsNetIntoOneGeneratedContributionPerDate) {
    Activity a;
    const std::int64_t ira = a.account("roth_ira");
    a.row(ira, "2024-05-01", -15000, "Contribution to fund A");
    a.row(ira, "2024-05-01", -5000, "CONTRIBUTION fund B");
    a.row(ira, "2024-05-01", -999, "Dividend reinvest");
    a.row(ira, "2024-05-01", -100, "Manual entry", "manual");
    const auto first = ledger::normalize_simplefin_investment_activity(*a.db, 7, ira);
    // Three rows are handled, the two contributions and the dividend, and one flow is created. The
    // manual row is not counted.
    EXPECT_EQ(first, (ledger::InvestmentActivityResult{3, 1, 0, 0}));
    const Row flow = a.flow(ira);
    // The legs are -15000 and -5000, so the flow is 20000 with the sign turned round. The
    // dividend's -999 is hidden from reports but is not part of the sum.
    EXPECT_EQ(flow.integer("amount_cents"), 20000);
    EXPECT_EQ(flow.text("flow_type"), "contribution");
    EXPECT_EQ(flow.text("effective_date"), "2024-05-01");
    EXPECT_EQ(flow.text("notes"),
              "SimpleFIN signed net from 2 investment allocation entries; source rows retained for "
              "audit.");
    EXPECT_EQ(flow.text("source_key"), ledger::generated_contribution_key(ira, "2024-05-01"));
    EXPECT_EQ(a.count("SELECT COUNT(*) FROM transactions WHERE excluded_from_reports = 1"), 3);
    // The 7 passed to the function is what the audit entry records as its entity id.
    EXPECT_EQ(a.count("SELECT COUNT(*) FROM audit_log WHERE entity_type = "
                      "'simplefin_investment_activity' AND entity_id = '7'"),
              1);
    // Repeatable: a second run changes nothing.
    EXPECT_EQ(ledger::normalize_simplefin_investment_activity(*a.db, 7, ira),
              (ledger::InvestmentActivityResult{}));

    // A reversal nets the date to zero and removes the generated flow.
    a.row(ira, "2024-05-01", 20000, "Contribution reversal");
    // The date now sums to -15000 - 5000 + 20000 = 0, and a zero contribution is removed rather
    // than stored.
    EXPECT_EQ(ledger::normalize_simplefin_investment_activity(*a.db, 7, ira).flows_deleted, 1);
    EXPECT_EQ(a.count("SELECT COUNT(*) FROM account_external_flows"), 0);
    EXPECT_EQ(a.count("SELECT COUNT(*) FROM audit_log WHERE action = "
                      "'removed_after_simplefin_reversal'"),
              1);
}

// Generated flows must follow edits to their source rows, while a flow entered by hand and
// accounts of other kinds stay as they are.
TEST(InvestmentActivity, ChangedOrVanishedDatesRefreshOrRemoveTheirFlows) {
    Activity a;
    const std::int64_t brokerage = a.account("brokerage");
    const std::int64_t legs = a.row(brokerage, "2024-05-01", -15000, "Contribution");
    a.row(brokerage, "2024-05-02", -4000, "Contribution");
    ledger::normalize_simplefin_investment_activity(*a.db, 1, brokerage);
    // Raises the only leg of 1 May, so its flow should go from 15000 to 16000.
    a.db->execute("UPDATE transactions SET amount_cents = -16000 WHERE id = :id", {{":id", legs}});
    // The renamed row no longer counts as a contribution, which leaves 2 May without any legs.
    a.db->execute("UPDATE transactions SET merchant = 'Fee' WHERE posted_date = '2024-05-02'");
    const auto result = ledger::normalize_simplefin_investment_activity(*a.db, 1, brokerage);
    EXPECT_EQ(result.flows_updated, 1);
    EXPECT_EQ(result.flows_deleted, 1);  // the date without contribution rows any more
    // Reading the flow this way is unambiguous only because the one for 2 May has just been
    // deleted.
    EXPECT_EQ(a.flow(brokerage).integer("amount_cents"), 16000);
    EXPECT_EQ(a.flow(brokerage).text("notes"),
              "SimpleFIN signed net from 1 investment allocation entry; source rows retained for "
              "audit.");
    // A flow the owner entered by hand is never touched.
    a.db->execute(R"sql(
        INSERT INTO account_external_flows (account_id, effective_date, amount_cents, flow_type)
        VALUES (:a, '2024-05-09', 500, 'contribution'))sql",
                  {{":a", brokerage}});
    ledger::normalize_simplefin_investment_activity(*a.db, 1, brokerage);
    // One generated flow for 1 May plus the manual one for 9 May.
    EXPECT_EQ(a.count("SELECT COUNT(*) FROM account_external_flows"), 2);
    // Other kinds and missing accounts are left alone.
    const std::int64_t checking = a.account("checking");
    // The row would qualify by its text, so the empty result below is due to the account kind.
    a.row(checking, "2024-05-01", -100, "Contribution");
    EXPECT_EQ(ledger::normalize_simplefin_investment_activity(*a.db, 1, checking),
              (ledger::InvestmentActivityResult{}));
    EXPECT_EQ(ledger::normalize_simplefin_investment_activity(*a.db, 1, 9999),
              (ledger::InvestmentActivityResult{}));
}

// Rows on the lender's side repeat what the household's own account already shows, so they are
// excluded. A Transfers category is cleared, but another category is kept.
TEST(LiabilityActivity, LenderSideRowsLeaveTransfersAndHouseholdCashFlow) {
    Activity a;
    const std::int64_t mortgage = a.account("mortgage");
    const std::int64_t payment =
        a.row(mortgage, "2024-05-01", 150000, "Payment", "simplefin:x", "Transfers");
    const std::int64_t interest =
        a.row(mortgage, "2024-05-01", -40000, "Interest", "simplefin:x", "Groceries");
    const std::int64_t typed = a.row(mortgage, "2024-05-01", -100, "Typed", "manual", "Transfers");
    // Only the two SimpleFIN rows count; the third has a manual source.
    EXPECT_EQ(ledger::normalize_simplefin_liability_activity(*a.db, 3, mortgage), 2);
    // The left join keeps a row whose category was cleared, with a NULL category, so the check for
    // null below has a row to look at.
    const auto state = [&](std::int64_t id) {
        return *a.db->query_one(R"sql(
            SELECT t.excluded_from_reports, t.reporting_kind, c.name AS category
            FROM transactions t LEFT JOIN categories c ON c.id = t.category_id WHERE t.id = :id)sql",
                                {{":id", id}});
    };
    EXPECT_EQ(state(payment).integer("excluded_from_reports"), 1);
    EXPECT_EQ(state(payment).text("reporting_kind"), "auto");
    EXPECT_TRUE(state(payment)["category"].is_null());
    EXPECT_EQ(state(interest).text("category"), "Groceries");
    EXPECT_EQ(state(typed).text("category"), "Transfers");
    // Nothing is left to change on the second run, and the single audit entry shows that such a
    // run logs nothing.
    EXPECT_EQ(ledger::normalize_simplefin_liability_activity(*a.db, 3, mortgage), 0);
    EXPECT_EQ(a.count("SELECT COUNT(*) FROM audit_log WHERE entity_type = "
                      "'simplefin_liability_activity'"),
              1);
    EXPECT_EQ(ledger::normalize_simplefin_liability_activity(*a.db, 3, a.account("savings")), 0);
}

}  // namespace
}  // namespace quorvanta
