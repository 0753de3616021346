/*
 * Tests the contribution outbox queries against the database of a test profile. The fixture
 * inserts its rows by plain SQL, and ids flow one way: a receipt id makes an item, an item id
 * makes an entry. The tests then read the entries back by item, count the active ones by receipt,
 * and delete them by entry id. Deletion runs inside the caller's transaction, so the order of
 * commit and rollback around it matters.
 */
#include "receipts/sharing/contribution_outbox.hpp"

#include <gtest/gtest.h>

#include "receipts/receipt_page_sources.hpp"
#include "support/test_profile.hpp"

namespace quorvanta::receipts {
namespace {

class ContributionOutbox : public ::testing::Test {
protected:
    TestProfile profile;
    // Declared after the profile it comes from, so it is destroyed before it.
    std::unique_ptr<Db> db = profile.db();

    std::int64_t receipt(const std::string& sha) {
        db->execute(R"sql(INSERT INTO receipts (file_path, file_sha256, original_filename)
                          VALUES ('r.png', :sha, 'r.png'))sql",
                    {{":sha", sha}});
        return db->last_insert_rowid();
    }
    std::int64_t item(std::int64_t receipt_id) {
        db->execute(R"sql(INSERT INTO receipt_items (receipt_id, raw_name, normalized_name,
                          line_total_cents) VALUES (:r, 'Milk', 'milk', 300))sql",
                    {{":r", receipt_id}});
        return db->last_insert_rowid();
    }
    // The counter gives each entry its own contribution id ("fin_1", "fin_2"), so one item can
    // carry several entries.
    std::int64_t entry(std::int64_t item_id, const std::string& status) {
        db->execute(
            R"sql(INSERT INTO plovek_contribution_outbox (receipt_item_id, contribution_id,
                  product_name, store_name, store_postal_code, observed_date, price_cents,
                  payload_json, payload_sha256, status, approved_at)
                  VALUES (:item, :cid, 'milk', 'Aldi', '12345', '2024-01-02', 300, '{}', '',
                          :status, '2024-01-03T00:00:00+00:00'))sql",
            {{":item", item_id},
             {":cid", "fin_" + std::to_string(++next_contribution_)},
             {":status", status}});
        return db->last_insert_rowid();
    }

private:
    int next_contribution_ = 0;
};

TEST_F(ContributionOutbox, ListsTheEntriesOfTheGivenLinesWithTheirStates) {
    const auto first = receipt("a");
    const auto other = receipt("b");
    const auto milk = item(first);
    const auto bread = item(first);
    const auto elsewhere = item(other);
    const auto withdrawn = entry(milk, "withdrawn");
    const auto pending = entry(milk, "pending");
    const auto failed = entry(bread, "failed");
    entry(elsewhere, "sent");

    // The vectors are compared in order, here the order of insertion. The "sent" entry belongs to
    // the other receipt and must stay out.
    const std::vector<ContributionEntryState> expected = {
        {withdrawn, milk, "withdrawn"}, {pending, milk, "pending"}, {failed, bread, "failed"}};
    EXPECT_EQ(contribution_entries_for_items(*db, {milk, bread}), expected);
    EXPECT_TRUE(contribution_entries_for_items(*db, {}).empty());
    // Three entries hang on this receipt, but the withdrawn one does not count.
    EXPECT_EQ(active_contribution_count(*db, first), 2);
    EXPECT_EQ(active_contribution_count(*db, other), 1);
    for (const char* state : {"pending", "sent", "failed"}) {
        EXPECT_TRUE(contribution_state_is_active(state)) << state;
    }
    EXPECT_FALSE(contribution_state_is_active("withdrawn"));
}

TEST_F(ContributionOutbox, DeletesOnlyTheGivenEntriesAndLeavesTheCommitToTheCaller) {
    const auto line = item(receipt("a"));
    const auto old_one = entry(line, "withdrawn");
    const auto older = entry(line, "withdrawn");
    const auto live = entry(line, "sent");
    // Committing the rows first means the rollback below undoes the deletion alone.
    db->commit();

    // No entry has id 999, so it adds nothing to the count and raises no error.
    EXPECT_EQ(delete_contribution_entries(*db, {old_one, older, 999}), 2);
    db->rollback();
    // All three entries are back, which shows that the deletion did not commit by itself.
    EXPECT_EQ(contribution_entries_for_items(*db, {line}).size(), 3u);

    EXPECT_EQ(delete_contribution_entries(*db, {old_one, older}), 2);
    db->commit();
    const std::vector<ContributionEntryState> left = {{live, line, "sent"}};
    EXPECT_EQ(contribution_entries_for_items(*db, {line}), left);
    EXPECT_EQ(delete_contribution_entries(*db, {}), 0);
}

}  // namespace
}  // namespace quorvanta::receipts
