/*
 * Runs the import categoriser over a prepared ledger and checks which rows it picks up, which
 * category and method each one gets, and what it records. History is gathered before the run
 * starts, so categories assigned during it cannot influence later rows. The run leaves its changes
 * uncommitted for the caller, which the first test confirms through a second connection. The
 * second test follows one learned row across runs until a manual event turns it into history.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "ledger/categories/categorizer.hpp"
#include "ledger/categories/categorizer_fixtures.hpp"
#include "support/test_profile.hpp"

using namespace quorvanta;
using namespace quorvanta::ledger;
using namespace quorvanta::testing_support;

namespace {

class CategorizerImports : public ::testing::Test {
protected:
    // Fixes the time so that the updated_at values written by the run can be compared exactly.
    void SetUp() override { clock::pin(clock::parse_iso("2026-03-04T05:06:07+00:00")); }
    // Releases the pin, which would otherwise outlast the fixture and reach later tests in the
    // same process.
    void TearDown() override { clock::pin(std::nullopt); }

    /// Curated history: one Shell row two days before day 0 and five coffee-shop rows.
    void seed_history() {
        // Keeps the default amount of -4217, so a later Shell import with that amount is a close
        // match two days apart.
        ledger.add(txn("SHELL OIL 574", "Gas", -2));
        for (int i = 0; i < 5; ++i)
            ledger.add(txn("Joe Coffee", "Eating Out", -40 - i).cents(-500 - i));
    }

    // The LEFT JOIN keeps an uncategorised transaction in the result with a NULL name, which
    // becomes nullopt.
    std::optional<std::string> category_of(std::int64_t id) {
        return ledger.db()
            .scalar(R"sql(
                SELECT c.name FROM transactions AS t LEFT JOIN categories AS c ON c.id = t.category_id
                WHERE t.id = :id)sql",
                    {{":id", id}})
            .opt_text();
    }

    // Must be declared before the ledger, whose initialiser asks it for a connection; the ledger's
    // connection is also closed first on destruction.
    TestProfile profile;
    Ledger ledger{profile.db()};
};

}  // namespace

TEST_F(CategorizerImports, CategorisesUncategorisedImportsFromHistoryBuiltBeforeTheRun) {
    seed_history();
    const std::string bank = "chase:activity.csv";
    const auto shell = ledger.add(txn("Shell Service").from(bank));
    // Differs from the history in case and in its suffix, and -550 is none of the seeded amounts,
    // so only the merchant can link it.
    const auto coffee = ledger.add(txn("JOE COFFEE #7", {}, 1).cents(-550).from(bank));
    const auto unknown = ledger.add(txn("Unknown Place", {}, 1).cents(-777).from(bank));
    // Rows the run leaves alone: hand-made and receipt rows, and soft duplicates.
    const auto manual = ledger.add(txn("Joe Coffee", {}, 1).cents(-560));
    const auto receipt = ledger.add(txn("Joe Coffee", {}, 1).cents(-570).from("receipt"));
    auto duplicate_row = txn("Joe Coffee", {}, 1).cents(-580).from(bank);
    duplicate_row.duplicate_of_id = shell;
    const auto duplicate = ledger.add(duplicate_row);
    // A workbook row categorised in this run would be curated history, but not
    // for this run: the row after it, one day later for the same amount, would
    // otherwise be a close match.
    const auto workbook =
        ledger.add(txn("Joe Coffee", {}, 10).cents(-3333).from("workbook:b.xlsx"));
    const auto after_workbook =
        ledger.add(txn("Qqq Xyz", {}, 11).cents(-3333).from("workbook:b.xlsx"));
    // Excluded rows are categorised too, and rows go by date, not by id.
    auto excluded_row = txn("Joe Coffee", {}, -5).cents(-600).from(bank);
    excluded_row.excluded = true;
    const auto excluded = ledger.add(excluded_row);
    // Commits the seeds so that the second connection used at the end can see the rows, leaving
    // only the run's own changes pending.
    ledger.db().commit();

    const auto counts = categorize_uncategorized_imports(ledger.db());

    // Six rows are reviewed: shell, coffee, unknown, workbook, after_workbook and excluded. All
    // but unknown and after_workbook get a category, which makes four.
    EXPECT_EQ(counts.reviewed, 6);
    EXPECT_EQ(counts.categorized, 4);
    // A method that was not used is still expected with a count of 0, since the whole maps are
    // compared. The counts add up to the four categorised rows.
    const std::map<std::string, int> by_method = {
        {std::string(METHOD_MATCHING_TRANSACTION), 1},
        {std::string(METHOD_CASH_FLOW_HISTORY), 0},
        {std::string(METHOD_MERCHANT_HISTORY), 3},
    };
    EXPECT_EQ(counts.by_method, by_method);

    const std::map<std::int64_t, std::optional<std::string>> categories = {
        {shell, "Gas"},           {coffee, "Eating Out"},         {unknown, std::nullopt},
        {manual, std::nullopt},   {receipt, std::nullopt},        {duplicate, std::nullopt},
        {workbook, "Eating Out"}, {after_workbook, std::nullopt}, {excluded, "Eating Out"},
    };
    for (const auto& [id, category] : categories) {
        EXPECT_EQ(category_of(id), category) << "transaction #" << id;
    }

    // Ordering by event id reveals the order in which rows were handled: days -5, 0, 1 and 10.
    // Reviewed rows left without a category have no event here.
    const auto events = ledger.db().query(R"sql(
        SELECT e.transaction_id, e.score, e.details, t.updated_at
        FROM reconciliation_events AS e JOIN transactions AS t ON t.id = e.transaction_id
        WHERE e.action = 'category_learned' ORDER BY e.id)sql");
    const struct {
        std::int64_t id;
        int score;
        const char* details;
    } expected[] = {
        {excluded, 94, "merchant history; 5 historical rows"},
        {shell, 95, "matching historical transaction; 1 historical rows"},
        {coffee, 94, "merchant history; 5 historical rows"},
        {workbook, 94, "merchant history; 5 historical rows"},
    };
    // Must hold before the loop, which indexes both lists with the same counter.
    ASSERT_EQ(events.size(), std::size(expected));
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].integer("transaction_id"), expected[i].id) << "event " << i;
        EXPECT_EQ(events[i].integer("score"), expected[i].score) << "event " << i;
        EXPECT_EQ(events[i].text("details"), expected[i].details) << "event " << i;
        EXPECT_EQ(events[i].text("updated_at"), "2026-03-04 05:06:07") << "event " << i;
    }

    // The caller commits: another connection still sees the rows uncategorised.
    EXPECT_TRUE(ledger.db().in_transaction());
    EXPECT_TRUE(
        profile.db()
            ->scalar("SELECT category_id FROM transactions WHERE id = :id", {{":id", shell}})
            .is_null());
}

TEST_F(CategorizerImports, LearnedRowsStayOutOfHistoryUntilTheOwnerRecategorisesThem) {
    seed_history();
    const auto coffee = ledger.add(txn("Joe Coffee", {}, 1).cents(-550).from("csv:a.csv"));
    ledger.db().commit();
    const auto history_before = LearnedCategorizer::from_connection(ledger.db()).history_size();

    EXPECT_EQ(categorize_uncategorized_imports(ledger.db()).categorized, 1);
    ledger.db().commit();
    // The row now has a category, but one assigned by the categoriser does not count as evidence,
    // so the history cannot grow from its own guesses.
    EXPECT_EQ(LearnedCategorizer::from_connection(ledger.db()).history_size(), history_before);

    // A second run finds nothing left to review.
    const auto again = categorize_uncategorized_imports(ledger.db());
    EXPECT_EQ(again.reviewed, 0);
    EXPECT_EQ(again.categorized, 0);

    // Only an event is added and the category stays the same, yet the row now counts as history.
    // The event is not committed, but it is visible because the same connection reads it.
    ledger.event(coffee, "category_manual");
    EXPECT_EQ(LearnedCategorizer::from_connection(ledger.db()).history_size(), history_before + 1);
}
