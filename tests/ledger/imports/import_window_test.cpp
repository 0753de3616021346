/*
 * Checks a window that holds the ledger rows of a span of days and answers by id, by day with
 * amount, and by identity. Rows are seeded and committed before the window is built, then one more
 * is added in memory only, to separate what comes from the database from what the run contributed.
 */
#include "ledger/imports/import_window.hpp"

#include <gtest/gtest.h>

#include "core/dates.hpp"
#include "ledger/imports/import_engine_support.hpp"
#include "support/test_profile.hpp"

namespace quorvanta {

using ledger::import_detail::LedgerRow;
using ledger::import_detail::LedgerWindow;
using namespace import_tests;

namespace {

// The parse result is dereferenced unchecked, so pass only valid dates.
std::int64_t day_of(const char* date) { return dates::parse(date)->time_since_epoch().count(); }

}  // namespace

// Rows inside the span, outside it and added by the run are each found by id, whatever order
// they were met in, and only the span's rows by day and amount.
TEST(ImportWindow, FindsEveryRowByIdAndOnlyTheSpansRowsByDay) {
    TestProfile profile;
    auto db = profile.db();
    const auto early = seed_transaction(*db, "2024-01-05", "Bakery", -700, "manual");
    const auto inside = seed_transaction(*db, "2024-03-02", "Grocery Mart", -5210, "csv:a.csv");
    // Same merchant and amount one day later, so only the day keeps it out of the lookups for
    // March 2.
    const auto later = seed_transaction(*db, "2024-03-03", "Grocery Mart", -5210, "csv:b.csv");
    db->commit();

    LedgerWindow window(*db, day_of("2024-03-01"), day_of("2024-03-31"));
    ASSERT_EQ(window.on(day_of("2024-03-02"), -5210).size(), 1u);
    EXPECT_EQ(window.on(day_of("2024-03-02"), -5210)[0]->id, inside);
    EXPECT_EQ(window.row(later)->merchant, "Grocery Mart");
    EXPECT_EQ(window.row(later)->source, "csv:b.csv");
    EXPECT_EQ(window.row(early)->merchant, "Bakery") << "outside the span, read by id";
    EXPECT_TRUE(window.on(day_of("2024-01-05"), -700).empty());
    // Compares pointers, not contents: both calls must return the same object.
    EXPECT_EQ(window.row(early), window.row(early)) << "read once, then kept";

    LedgerRow added;
    // This id is never written to the database, so only the window itself can supply the row.
    added.id = later + 10;
    added.source = "csv:c.csv";
    added.posted_date = "2024-03-02";
    added.day = day_of("2024-03-02");
    added.amount_cents = -5210;
    added.merchant = "Grocery Mart";
    window.add(added, "csv:c");
    EXPECT_EQ(window.row(later + 10)->source, "csv:c.csv");
    EXPECT_EQ(window.on(day_of("2024-03-02"), -5210).size(), 2u);
    // The lookup above counts both rows; this one leaves out the row the run added.
    EXPECT_EQ(window.earlier_on(day_of("2024-03-02"), -5210).size(), 1u);
    EXPECT_EQ(window.identity_owner({"csv:c"}), later + 10);
    // An id between known ones that no row has gives null.
    EXPECT_EQ(window.row(later + 5), nullptr);
}

}  // namespace quorvanta
