// The whole annual report of a varied year, compared with the record it has always given: valid
// and invalid splits, transfers by kind and by category, refunds, excluded rows and duplicates,
// income without a category, closed, open, current and future months, inferred and confirmed
// missing payments. Any change to how the year is read must leave every figure as it was.

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "insights/ledger_seed.hpp"
#include "insights/reports.hpp"
#include "ledger/reconciliation/month_close.hpp"

namespace quorvanta::testing {
namespace {

void seed_varied_year(LedgerSeed& seed) {
    for (int month = 1; month <= 10; ++month) {
        const std::string key =
            std::string(month < 10 ? "2025-0" : "2025-") + std::to_string(month);
        seed.add({key + "-01", "ACME PAYROLL", 410000 + month, "Income"});
        seed.add({key + "-0" + std::to_string(1 + month % 9), "Corner Grocer", -8000 - 37 * month,
                  "Groceries"});
        if (month != 6) seed.add({key + "-15", "Streamflix", -1599, "Entertainment"});
        seed.add({key + "-03", "City Power", -9000 - 100 * (month % 3), "Utilities"});
        if (month % 2 == 0) seed.add({key + "-20", "Savings move", -50000, "Transfers"});
        if (month % 3 == 0) seed.add({key + "-21", "Card payment", -30000, "", "transfer"});
        if (month % 4 == 0) seed.add({key + "-22", "Corner Grocer", 1250, "Refunds"});
        if (month % 5 == 0) seed.add({key + "-23", "Mystery deposit", 7000});
    }
    // Before the year: the six months the inferred payments are learned from.
    for (const char* date :
         {"2024-07-01", "2024-08-01", "2024-09-01", "2024-10-01", "2024-11-01", "2024-12-01"}) {
        seed.add({date, "ACME PAYROLL", 410000, "Income"});
        seed.add({std::string(date).substr(0, 8) + "15", "Streamflix", -1599, "Entertainment"});
    }
    seed.add({"2024-12-31", "Corner Grocer", -4000, "Groceries"});
    const auto valid = seed.add({"2025-03-09", "Warehouse Club", -12000, "Groceries"});
    seed.split(valid, "Home", -4500);
    seed.split(valid, "Groceries", -7500);
    const auto invalid = seed.add({"2025-05-09", "Warehouse Club", -10000, "Groceries"});
    seed.split(invalid, "Home", -3000);
    seed.split(invalid, "Groceries", -3000);
    const auto refund_split = seed.add({"2025-07-11", "Outfitter", 2000, "Refunds"});
    seed.split(refund_split, "Clothes", 1500);
    seed.split(refund_split, "Refunds", 500);
    const auto counted = seed.add({"2025-04-12", "Hardware", -6000, "Home"});
    seed.add({"2025-04-12", "Hardware", -6000, "Home", "auto", false, counted});
    seed.add({"2025-04-13", "Reimbursed lunch", -2500, "Eating Out", "auto", true});
    seed.add({"2025-09-14", "Car sale", 900000, "", "asset_sale"});
    seed.add({"2025-09-15", "Family loan", -20000, "", "loan"});
    seed.add({"2025-11-02", "Corner Grocer", -7100, "Groceries"});  // the current month
    seed.add({"2025-12-02", "Dentist", -15000, "Health"});          // a future month
    seed.add({"2026-01-02", "Corner Grocer", -9900, "Groceries"});  // the next year
    seed.db().execute(R"sql(
        INSERT INTO recurring_commitments (name, merchant_pattern, start_date,
                                           expected_amount_cents)
        VALUES ('Gym', 'gym', '2025-10-02', 4000))sql");
    // Closed last: a later row in a closed month reopens it.
    for (const char* month : {"2025-01", "2025-03", "2025-05", "2025-07", "2025-09"}) {
        seed.close(month);
    }
    seed.db().execute("UPDATE month_reconciliations SET closed_at = '2025-11-01 09:00:00'");
}

std::string golden_path() {
    return std::string(QUORVANTA_FIXTURES) + "/reports/annual_report_varied.json";
}

TEST(AnnualReportVaried, EveryFigureAndSentenceIsAsBefore) {
    PinnedToday today("2025-11-20");
    LedgerSeed seed;
    seed_varied_year(seed);
    seed.commit();
    const nlohmann::json report = insights::annual_report(seed.db(), 2025).to_json();
    std::ifstream in(golden_path());
    ASSERT_TRUE(in) << golden_path();
    std::stringstream text;
    text << in.rdbuf();
    const nlohmann::json expected = nlohmann::json::parse(text.str());
    EXPECT_EQ(report, expected) << report.dump(2);
}

TEST(AnnualReportVaried, CloseCountersFromTheSharedReadMatchTheMonthClose) {
    PinnedToday today("2025-11-20");
    LedgerSeed seed;
    seed_varied_year(seed);
    // Pending rows: a receipt-made one that a cleared bank copy points at counts for nothing.
    const auto receipt_made = seed.add({"2025-03-18", "Corner Grocer", -2200, "Groceries"});
    seed.add({"2025-03-19", "Corner Grocer", -2200, "Groceries", "auto", false, receipt_made});
    const auto waiting = seed.add({"2025-07-18", "Corner Grocer", -1800, "Groceries"});
    seed.db().execute(
        "UPDATE transactions SET status = 'pending', source = 'receipt' WHERE id IN (:a, :b)",
        {{":a", receipt_made}, {":b", waiting}});
    seed.db().execute("UPDATE transactions SET status = 'cleared' WHERE duplicate_of_id = :a",
                      {{":a", receipt_made}});
    seed.commit();
    insights::AnnualReportSources one_by_one;
    one_by_one.month_status = [](Db& db, const std::string& month) {
        return ledger::month_reconciliation_status(db, month);
    };
    const nlohmann::json shared = insights::annual_report(seed.db(), 2025).to_json();
    EXPECT_EQ(shared, insights::annual_report(seed.db(), 2025, one_by_one).to_json());
    EXPECT_EQ(shared["reconciliation_months"][6]["issues"]["pending_transactions"], 1);
    EXPECT_EQ(shared["reconciliation_months"][2]["issues"]["pending_transactions"], 0);
}

}  // namespace
}  // namespace quorvanta::testing
