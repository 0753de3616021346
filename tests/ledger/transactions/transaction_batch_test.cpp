/*
 * Checks that a batch writing many transactions hands out each row's id at add time and later
 * stores the row under that same id. Events refer to those ids, so they may reach the database
 * only along with or after their rows. The caller must finish with flush, since rows still held
 * when the batch is destroyed are dropped.
 */
#include "ledger/transactions/transaction_batch.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_profile.hpp"

using namespace quorvanta;
using ledger::NewTransaction;
using ledger::TransactionBatch;

namespace {

NewTransaction row_named(const std::string& external_id) {
    NewTransaction row;
    row.external_id = external_id;
    row.posted_date = "2024-03-01";
    row.merchant = "Shop " + external_id;
    row.raw_description = row.merchant;
    row.amount_cents = -100;
    row.source = "ally:statement.csv";
    return row;
}

}  // namespace

TEST(TransactionBatch, EveryRowIsStoredUnderTheIdItWasGivenWithItsEventsAfterIt) {
    TestProfile profile;
    auto db = profile.db();
    // An existing row means that ids in the table are already in use when the batch starts handing
    // out its own.
    db->execute(
        "INSERT INTO transactions (posted_date, merchant, amount_cents) "
        "VALUES ('2024-01-01', 'Older row', -5)");
    db->commit();

    std::vector<std::pair<std::int64_t, std::string>> given;
    {
        TransactionBatch batch(*db);
        // Several full statements written as they fill, then events that hold rows back.
        for (int i = 0; i < 300; ++i) {
            const std::string external_id = "csv:row-" + std::to_string(i);
            const std::int64_t id = batch.add(row_named(external_id));
            given.emplace_back(id, external_id);
            // True for i = 210, 240 and 270, which gives the three events expected below.
            if (i >= 200 && i % 30 == 0) {
                batch.add_event(id, "category_learned", 90, "row " + external_id);
            }
        }
        batch.flush();
    }
    for (const auto& [id, external_id] : given) {
        EXPECT_EQ(db->scalar("SELECT external_id FROM transactions WHERE id = :id", {{":id", id}})
                      .as_text(),
                  external_id)
            << "id " << id;
    }
    const auto events = db->query(R"sql(
        SELECT t.external_id, e.details FROM reconciliation_events e
        JOIN transactions t ON t.id = e.transaction_id ORDER BY e.id)sql");
    ASSERT_EQ(events.size(), 3u);
    for (const auto& event : events) {
        // Each event's text names the row it was added for, so an event joined to another
        // transaction shows up as a mismatch.
        EXPECT_EQ(event.text("details"), "row " + event.text("external_id"));
    }
}

TEST(TransactionBatch, RowsNotFlushedAreNotWritten) {
    TestProfile profile;
    auto db = profile.db();
    {
        // The inner scope destroys the batch before the count, with no flush.
        TransactionBatch batch(*db);
        for (int i = 0; i < 10; ++i) batch.add(row_named("csv:lost-" + std::to_string(i)));
    }
    EXPECT_EQ(db->scalar("SELECT COUNT(*) FROM transactions").as_int(), 0);
}
