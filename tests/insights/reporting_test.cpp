/*
 * Checks the rules that the reports build on: how a transaction is classified, how halves are
 * rounded, how a month is stepped back and when a net worth can be given. Classification is tested
 * by running the shared SQL expression against seeded rows, while the arithmetic helpers are
 * called directly. Incomplete snapshots must give no value rather than a wrong one, and malformed
 * months must throw.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "insights/ledger_seed.hpp"
#include "insights/report_calendar.hpp"
#include "insights/reports.hpp"

namespace quorvanta::testing {
namespace {

using insights::REPORTING_KIND_SQL;

// The expression refers to its tables as t and c, so the query has to use those aliases. The left
// join keeps a transaction without a category; an inner join would return no row for it.
std::string kind_of(LedgerSeed& seed, std::int64_t id) {
    const std::string sql = "SELECT " + std::string(REPORTING_KIND_SQL) + R"sql(
        FROM transactions AS t LEFT JOIN categories AS c ON c.id = t.category_id
        WHERE t.id = :id)sql";
    return seed.db().scalar(sql, {{":id", id}}).as_text();
}

// The cases show which rule wins when several apply. Exclusion, the Transfers category or a stored
// transfer beats everything else, so an excluded refund is a transfer. Next comes refund, from the
// category or the stored kind, which is why a loan filed under Refunds is a refund. After that the
// stored kind holds even against the sign of the amount, and only "auto" falls back on the sign.
TEST(ReportingKind, FirstRuleThatHoldsDecides) {
    struct Case {
        const char* label;
        Txn txn;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"positive auto without category", {"2025-01-05", "Payroll", 1000}, "income"},
        {"negative auto", {"2025-01-05", "Grocer", -1000, "Groceries"}, "expense"},
        {"excluded income", {"2025-01-05", "Payroll", 1000, "Income", "income", true}, "transfer"},
        {"stored income in Transfers",
         {"2025-01-05", "Move", 1000, "Transfers", "income"},
         "transfer"},
        {"stored transfer kind",
         {"2025-01-05", "Move", -1000, "Groceries", "transfer"},
         "transfer"},
        {"excluded refund", {"2025-01-05", "Shop", 1000, "Refunds", "refund", true}, "transfer"},
        {"auto in Refunds", {"2025-01-05", "Shop", 1000, "Refunds"}, "refund"},
        {"stored refund elsewhere", {"2025-01-05", "Shop", 1000, "Groceries", "refund"}, "refund"},
        {"stored loan in Refunds", {"2025-01-05", "Shop", 1000, "Refunds", "loan"}, "refund"},
        {"stored income on an outflow", {"2025-01-05", "Payroll", -1000, "", "income"}, "income"},
        {"stored expense on an inflow", {"2025-01-05", "Shop", 1000, "Home", "expense"}, "expense"},
        {"stored loan", {"2025-01-05", "Bank", 1000, "", "loan"}, "loan"},
        {"stored asset sale", {"2025-01-05", "Buyer", 1000, "Income", "asset_sale"}, "asset_sale"},
    };
    // One ledger serves all the cases, because each row is read back by its own id.
    LedgerSeed seed;
    for (const Case& c : cases) {
        EXPECT_EQ(kind_of(seed, seed.add(c.txn)), c.expected) << "input: " << c.label;
    }
}

// The existing categories are renamed in place, so letter case is the only thing that differs from
// the cases above.
TEST(ReportingKind, ProtectedNamesMatchInAnyLetterCase) {
    LedgerSeed seed;
    seed.db().execute("UPDATE categories SET name = 'TRANSFERS' WHERE name = 'Transfers'");
    seed.db().execute("UPDATE categories SET name = 'refunds' WHERE name = 'Refunds'");
    EXPECT_EQ(kind_of(seed, seed.add({"2025-01-05", "Move", 1000, "TRANSFERS"})), "transfer");
    EXPECT_EQ(kind_of(seed, seed.add({"2025-01-05", "Shop", 1000, "refunds"})), "refund");
}

// Truncation alone would pass 5/2 but give 3 for 7/2, where 3.5 has to become 4. The negative
// cases mirror the positive ones, and a negative denominator is accepted too: 5/-2 is -2.5 and
// gives -2.
TEST(ReportingRounding, HalvesGoToTheEvenNeighbourOnBothSides) {
    struct Case {
        std::int64_t numerator;
        std::int64_t denominator;
        std::int64_t expected;
    };
    const std::vector<Case> cases = {
        {5, 2, 2},   {7, 2, 4}, {-5, 2, -2}, {-7, 2, -4}, {2, 3, 1},
        {-2, 3, -1}, {1, 3, 0}, {5, -2, -2}, {0, 7, 0},   {2001, 2, 1000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(static_cast<std::int64_t>(insights::divide_half_even(c.numerator, c.denominator)),
                  c.expected)
            << "input: " << c.numerator << " / " << c.denominator;
    }
}

TEST(ReportingPreviousMonth, StepsBackAcrossYearEnds) {
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"2025-01", "2024-12"}, {"2025-03", "2025-02"}, {"2000-12", "2000-11"}};
    for (const auto& [month, expected] : cases) {
        EXPECT_EQ(insights::_previous_month(month), expected) << "input: " << month;
    }
    // Besides a month number out of range, the list has a missing digit, a wrong separator, an
    // empty text and a full date, so the whole text has to fit the format.
    for (const char* bad : {"2025-13", "2025-1", "2025/01", "", "2025-01-01"}) {
        EXPECT_THROW(insights::_previous_month(bad), std::invalid_argument) << "input: " << bad;
    }
}

// January adds five balances to 1500 and subtracts debts of 1000 and 50, which leaves 450. A NULL
// means the figure is unknown and is not read as zero, so a single one removes the result. March
// has debts of zero, which are valid, and fails only for its empty cash column.
TEST(ReportingSnapshotNetWorth, NeedsEverySevenColumns) {
    LedgerSeed seed;
    seed.db().execute(R"sql(
        INSERT INTO financial_snapshots (month, cash_cents, ally_savings_cents,
            merrill_taxable_cents, roth_ira_cents, roth_401k_cents, mortgage_debt_cents,
            parents_debt_cents)
        VALUES ('2025-01', 100, 200, 300, 400, 500, 1000, 50),
               ('2025-02', 100, 200, 300, 400, 500, 1000, NULL),
               ('2025-03', NULL, 200, 300, 400, 500, 0, 0))sql");
    auto row = [&](const char* month) {
        return seed.db().query_one("SELECT * FROM financial_snapshots WHERE month = :m",
                                   {{":m", month}});
    };
    EXPECT_EQ(insights::_snapshot_net_worth(row("2025-01")), std::optional<std::int64_t>(450));
    EXPECT_EQ(insights::_snapshot_net_worth(row("2025-02")), std::nullopt) << "empty debt";
    EXPECT_EQ(insights::_snapshot_net_worth(row("2025-03")), std::nullopt) << "empty balance";
    EXPECT_EQ(insights::_snapshot_net_worth(std::nullopt), std::nullopt) << "no row";
}

}  // namespace
}  // namespace quorvanta::testing
