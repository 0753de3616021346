// The review lists the quality inbox reads: the months that hold counted rows, and the pending,
// uncategorised and unbalanced rows, each found through an index on a ledger of any size.

#include "ledger/transactions/transaction_reviews.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "ledger/transactions/transactions_fixture.hpp"
#include "support/test_profile.hpp"

using namespace quorvanta;
using namespace quorvanta::testing_support;

namespace {

std::vector<std::int64_t> ids_of(const std::vector<Row>& rows) {
    std::vector<std::int64_t> ids;
    for (const Row& row : rows) ids.push_back(row.integer("id"));
    return ids;
}

}  // namespace

TEST(TransactionReviews, MonthsBeforeAMonthAreTheCountedOnesNewestFirst) {
    TestProfile profile;
    auto db = profile.db();
    db->begin_immediate();
    const auto kept = seed(*db, {.posted_date = "2024-03-31"});
    seed(*db, {.posted_date = "2024-03-01"});
    // A month that holds only a soft duplicate is not a month of the ledger.
    seed(*db, {.posted_date = "2024-02-10", .duplicate_of_id = kept});
    seed(*db, {.posted_date = "2023-12-31"});
    seed(*db, {.posted_date = "2024-01-15"});
    seed(*db, {.posted_date = "2024-04-01"});  // the month asked about itself
    seed(*db, {.posted_date = "2024-05-02"});
    db->commit();

    EXPECT_EQ(ledger::transaction_months_before(*db, "2024-04"),
              (std::vector<std::string>{"2024-03", "2024-01", "2023-12"}));
    EXPECT_EQ(ledger::transaction_months_before(*db, "2024-01"),
              (std::vector<std::string>{"2023-12"}));
    EXPECT_TRUE(ledger::transaction_months_before(*db, "2023-12").empty());
}

TEST(TransactionReviews, PendingAndUncategorisedRowsLeaveSoftDuplicatesOut) {
    TestProfile profile;
    auto db = profile.db();
    db->begin_immediate();
    const auto pending = seed(*db, {.posted_date = "2024-03-02", .status = "pending"});
    const auto canonical = seed(*db, {.posted_date = "2024-03-01"});
    seed(*db, {.posted_date = "2024-03-03", .status = "pending", .duplicate_of_id = canonical});
    // A pending row that a cleared bank copy points at is settled.
    const auto settled = seed(*db, {.posted_date = "2024-03-04", .status = "pending"});
    seed(*db, {.posted_date = "2024-03-05", .duplicate_of_id = settled});
    const auto transfer = seed(*db, {.posted_date = "2024-03-06", .reporting_kind = "transfer"});
    db->commit();

    EXPECT_EQ(ids_of(ledger::pending_transaction_rows(*db, "2024-04-01")),
              (std::vector<std::int64_t>{pending}));
    const auto uncategorised = ids_of(ledger::uncategorized_transaction_rows(*db));
    EXPECT_EQ(uncategorised, (std::vector<std::int64_t>{settled, pending, canonical}));
    EXPECT_EQ(std::count(uncategorised.begin(), uncategorised.end(), transfer), 0);
}
