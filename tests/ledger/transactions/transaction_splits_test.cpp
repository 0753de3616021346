// Category splits: the allocation rule a saved set must satisfy, the editor page and its records.

#include "ledger/transactions/transaction_splits.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/errors.hpp"
#include "ledger/transactions/transactions_fixture.hpp"
#include "support/test_profile.hpp"

using namespace quorvanta;
using namespace quorvanta::testing_support;
using ledger::SplitAllocation;
using ::testing::HasSubstr;

namespace {

/// Seeds a receipt linked to the transaction (or to none) with one item; returns the item id.
std::int64_t seed_receipt_item(Db& db, std::optional<std::int64_t> transaction_id,
                               const std::string& digest) {
    // The stored path is the first 32 characters of the digest plus ".png", so 64 times 'a' gives
    // 32 times 'a' and ".png". Two calls whose digests share those 32 characters would give the
    // same path, which is why the caller uses different letters.
    db.execute(R"sql(
        INSERT INTO receipts (file_path, file_sha256, original_filename, transaction_id)
        VALUES (:path, :sha, 'r.png', :transaction_id))sql",
               {{":path", digest.substr(0, 32) + ".png"},
                {":sha", digest},
                {":transaction_id", transaction_id}});
    // The parameters are evaluated before this insert runs, so last_insert_rowid() is still the
    // receipt's id here. An insert placed between the two statements would link the item to the
    // wrong row.
    db.execute(R"sql(
        INSERT INTO receipt_items (receipt_id, raw_name, normalized_name, line_total_cents)
        VALUES (:receipt, 'OAT MILK', 'oat milk', 450))sql",
               {{":receipt", db.last_insert_rowid()}});
    // By now the latest insert is the item, so the same call gives the item id.
    return db.last_insert_rowid();
}

// Joins the stored amounts in id order, for example "-3000,-2000", and gives an empty string for a
// transaction without parts. Comparing this text checks the amounts, their number and their order
// at once.
std::string split_sums(Db& db, std::int64_t transaction_id) {
    std::string out;
    for (const auto& row : db.query(
             "SELECT amount_cents FROM transaction_splits WHERE transaction_id = :id ORDER BY id",
             {{":id", transaction_id}})) {
        out += (out.empty() ? "" : ",") + std::to_string(row[0].as_int());
    }
    return out;
}

}  // namespace

// The cases run in order on one database. A saved set stays in place until a later case for the
// same transaction replaces it, and a refused case must leave the earlier set as it was, so
// reordering the cases changes what the checks at the end see.
TEST(Splits, AllocationsMustSatisfyTheRuleInTheCheckedOrder) {
    TestProfile profile;
    auto db = profile.db();
    const auto expense = seed(*db, {.amount_cents = -5000});
    const auto income = seed(*db, {.amount_cents = 1000});
    const auto duplicate = seed(*db, {.amount_cents = -5000, .duplicate_of_id = expense});
    const auto groceries = category_id(*db, "Groceries");
    const auto home = category_id(*db, "Home");
    // Home is archived before the first case, which then uses it in a set that must be saved.
    db->execute("UPDATE categories SET active = 0 WHERE id = :id", {{":id", home}});
    // One item hangs on a receipt linked to the expense and the other on a receipt linked to no
    // transaction. Both exist, so refusing the second proves that the link is checked and not just
    // the item id.
    const auto linked_item = seed_receipt_item(*db, expense, std::string(64, 'a'));
    const auto other_item = seed_receipt_item(*db, std::nullopt, std::string(64, 'b'));
    db->commit();

    struct Case {
        std::int64_t transaction_id;
        std::vector<SplitAllocation> parts;
        const char* refusal;  // nullptr when the set is saved
    };
    // The difference is the transaction minus the sum of the parts. For -5000, parts of -3000 and
    // -1999 add up to -4999 and leave -0.01, while -3000 and -2150 add up to -5150 and leave
    // +1.50. In the last case two parts of -9000000000000000000 fit in 64 bits one by one, but
    // their sum does not; the exact difference is 17999999999999995000 cents.
    const std::vector<Case> cases = {
        {expense, {{groceries, -3000}, {home, -2000}}, nullptr},  // an archived category is fine
        {expense, {{groceries, -3000, linked_item, "  oat milk  "}, {groceries, -2000}}, nullptr},
        {expense, {{groceries, -3000}, {groceries, 0}, {home, -2000}}, nullptr},
        {income, {{groceries, 250}, {home, 750}}, nullptr},
        {expense,
         {{groceries, -3000}, {groceries, -1999}},
         "Split allocations must equal the transaction exactly; difference is -0.01."},
        {expense,
         {{groceries, -3000}, {groceries, -2150}},
         "Split allocations must equal the transaction exactly; difference is +1.50."},
        {expense,
         {{groceries, -5000}, {groceries, 0}},
         "A split transaction needs at least two non-zero allocations."},
        {expense, {}, "A split transaction needs at least two non-zero allocations."},
        {expense,
         {{groceries, -6000}, {groceries, 1000}},
         "Every split must use the same income/expense direction as the transaction."},
        {income,
         {{groceries, -500}, {groceries, 1500}},
         "Every split must use the same income/expense direction as the transaction."},
        {expense,
         {{groceries, -3000}, {99999, -2000}},
         "One of the split categories no longer exists."},
        {expense,
         {{groceries, -3000, other_item}, {groceries, -2000}},
         "A selected receipt item is not linked to this transaction."},
        {expense,
         {{groceries, -3000, 99999}, {groceries, -2000}},
         "A selected receipt item is not linked to this transaction."},
        // Checked part by part: the direction of the first part is refused before the unknown
        // category of the second, and part checks come before the count and the sum.
        {expense,
         {{groceries, 100}, {99999, -2000}},
         "Every split must use the same income/expense direction as the transaction."},
        {expense, {{99999, -100}}, "One of the split categories no longer exists."},
        {duplicate, {{groceries, -3000}, {groceries, -2000}}, "That transaction cannot be split."},
        {424242, {{groceries, -3000}, {groceries, -2000}}, "That transaction cannot be split."},
        // Sums that would wrap around in 64 bits are still not exact.
        {expense,
         {{groceries, -9000000000000000000}, {groceries, -9000000000000000000}, {groceries, 0}},
         "Split allocations must equal the transaction exactly; difference is "
         "+179999999999999950.00."},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        // Taken afresh for each case, because earlier cases may have saved a set for the same
        // transaction. For the unknown id it is empty.
        const std::string before = split_sums(*db, c.transaction_id);
        // Just ValidationError counts as a refusal; another exception would escape the loop and
        // fail the test.
        try {
            ledger::save_transaction_splits(*db, c.transaction_id, c.parts);
            db->commit();
            // Reached when nothing was thrown, so a case that expected a refusal fails here.
            EXPECT_EQ(c.refusal, nullptr) << "case " << i << " was saved";
        } catch (const ValidationError& e) {
            // The rollback comes before the comparison, so that the sums read next are the
            // committed ones and the next case does not inherit half-done work.
            db->rollback();
            EXPECT_STREQ(e.what(), c.refusal ? c.refusal : "(saved)") << "case " << i;
            EXPECT_EQ(split_sums(*db, c.transaction_id), before) << "case " << i;
        }
    }
    const auto note =
        db->scalar("SELECT notes FROM transaction_splits WHERE receipt_item_id IS NOT NULL");
    EXPECT_TRUE(note.is_null());  // the later save replaced the whole set
    // The last set saved for the expense had three parts, -3000, 0 and -2000, so this also shows
    // that a zero part is accepted but not stored.
    EXPECT_EQ(split_sums(*db, expense), "-3000,-2000");
    EXPECT_EQ(split_sums(*db, income), "250,750");
}

TEST(Splits, SavingReplacesTheSetReopensTheMonthAndAuditsBothSets) {
    TestProfile profile;
    auto db = profile.db();
    const auto id = seed(*db, {.posted_date = "2024-03-05", .amount_cents = -5000});
    const auto groceries = category_id(*db, "Groceries");
    const auto home = category_id(*db, "Home");
    // 2024-03 is the month of the transaction and must be reopened by a save. 2024-04 is a
    // bystander that has to survive both saves.
    db->execute("INSERT INTO month_reconciliations (month) VALUES ('2024-03'), ('2024-04')");
    db->commit();

    ledger::save_transaction_splits(*db, id, {{groceries, -4000}, {home, -1000}});
    // The first save has already removed this month. Putting it back lets the final check see that
    // a replacing save reopens the month too, not just the first one.
    db->execute("INSERT INTO month_reconciliations (month) VALUES ('2024-03')");
    // The new set reverses the categories and pads the note with spaces, so that the order and the
    // trimming can be read from the audit row below. The nullopt fills the receipt item's place to
    // reach the note.
    ledger::save_transaction_splits(*db, id,
                                    {{home, -3000, std::nullopt, " a "}, {groceries, -2000}});
    db->commit();

    EXPECT_EQ(db->scalar("SELECT group_concat(month) FROM month_reconciliations").as_text(),
              "2024-04");
    const auto audits = db->query(
        "SELECT entity_id, before_json, after_json FROM audit_log "
        "WHERE entity_type = 'transaction_splits' AND action = 'replaced' ORDER BY id");
    // One "replaced" row per save, the first one included, although it had no earlier set to
    // replace. Index 1 is therefore the second save.
    ASSERT_EQ(audits.size(), 2u);
    EXPECT_EQ(audits[1]["entity_id"].as_text(), std::to_string(id));
    const auto before = nlohmann::json::parse(audits[1]["before_json"].as_text());
    const auto after = nlohmann::json::parse(audits[1]["after_json"].as_text());
    ASSERT_EQ(before.size(), 2u);
    // The set before the second save is the one written by the first, which began with -4000.
    EXPECT_EQ(before[0]["amount_cents"], -4000);
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0]["amount_cents"], -3000);  // the given order
    EXPECT_EQ(after[0]["notes"], "a");
    // Rising ids in the given order are what lets a reader that sorts by id, such as split_sums,
    // return the parts as they were entered.
    EXPECT_LT(after[0]["id"].get<std::int64_t>(), after[1]["id"].get<std::int64_t>());
}

TEST(Splits, ClearingRemovesEveryPartEvenOfASoftDuplicate) {
    TestProfile profile;
    auto db = profile.db();
    const auto canonical = seed(*db, {.amount_cents = -5000});
    const auto id = seed(*db, {.amount_cents = -5000});
    const auto groceries = category_id(*db, "Groceries");
    db->commit();
    // The split has to be saved while the row is still counted, since saving is refused for a soft
    // duplicate. The link is then set by direct SQL.
    ledger::save_transaction_splits(*db, id, {{groceries, -4000}, {groceries, -1000}});
    db->execute("UPDATE transactions SET duplicate_of_id = :c WHERE id = :id",
                {{":c", canonical}, {":id", id}});
    // Inserted after the save, which would itself have reopened the month; the count of zero below
    // can then come from the clearing alone.
    db->execute("INSERT INTO month_reconciliations (month) VALUES ('2024-03')");
    ledger::clear_transaction_splits(*db, id);
    db->commit();
    EXPECT_EQ(split_sums(*db, id), "");
    EXPECT_EQ(db->scalar("SELECT COUNT(*) FROM month_reconciliations").as_int(), 0);
    const auto audit =
        db->query_one("SELECT before_json, after_json FROM audit_log WHERE action = 'cleared'");
    ASSERT_TRUE(audit);
    EXPECT_EQ(nlohmann::json::parse((*audit)["before_json"].as_text()).size(), 2u);
    // Clearing records an empty JSON list as the new state, not null.
    EXPECT_EQ((*audit)["after_json"].as_text(), "[]");
    try {
        ledger::clear_transaction_splits(*db, 999);
        // Without this line a call that did not throw would let the test pass unnoticed.
        ADD_FAILURE() << "cleared a missing transaction";
    } catch (const ValidationError& e) {
        EXPECT_STREQ(e.what(), "That transaction no longer exists.");
    }
}

// Amounts typed in the editor are read as magnitudes and take the sign of the transaction, so a
// user need not type a minus for an expense, and typing one does no harm.
TEST(Splits, TheEditorGivesEveryPartTheTransactionsSign) {
    TestProfile profile;
    auto db = profile.db();
    const auto id = seed(*db, {.merchant = "Costco", .amount_cents = -5000});
    const std::string groceries = std::to_string(category_id(*db, "Groceries"));
    const std::string home = std::to_string(category_id(*db, "Home"));
    db->commit();
    const std::string url = "/transactions/" + std::to_string(id) + "/splits";
    auto client = profile.client();
    auto page = client.get(url);
    ASSERT_EQ(page.status, 200);
    // The page carries the signed amount in cents, -5000, in a JSON block, so the sign is
    // available to a script as well as to the server.
    EXPECT_THAT(page.body, HasSubstr("<script type=\"application/json\" id=\"split-data\">"
                                     "{\"amount_cents\":-5000}</script>"));

    // The form repeats the same four names for each part, and the values belong together by
    // position. "$30.00" and "-20" become -3000 and -2000. The middle row has neither category nor
    // amount and is skipped even though it has a note.
    auto res = client.post(url, {{"split_category_id", groceries},
                                 {"split_amount", "$30.00"},
                                 {"split_receipt_item_id", ""},
                                 {"split_notes", "food"},
                                 {"split_category_id", ""},
                                 {"split_amount", ""},
                                 {"split_receipt_item_id", ""},
                                 {"split_notes", "blank row"},
                                 {"split_category_id", home},
                                 {"split_amount", "-20"},
                                 {"split_receipt_item_id", ""},
                                 {"split_notes", ""}});
    EXPECT_EQ(res.header("Location"), url);
    page = client.follow(res);
    EXPECT_EQ(only_flash(page), "success: Split saved; category reports now use the allocations.");
    EXPECT_EQ(split_sums(*db, id), "-3000,-2000");
    EXPECT_THAT(page.body, HasSubstr("Current split"));

    // A row is skipped when both category and amount are blank; with one of the two filled in, it
    // is refused. In the second case 30 and 19.99 become -3000 and -1999, which leaves -0.01 of
    // -5000.
    const std::pair<web::Fields, const char*> refusals[] = {
        {{{"split_category_id", groceries}, {"split_amount", "50"}},
         "error: A split transaction needs at least two non-zero allocations."},
        {{{"split_category_id", groceries},
          {"split_amount", "30"},
          {"split_category_id", home},
          {"split_amount", "19.99"}},
         "error: Split allocations must equal the transaction exactly; difference is -0.01."},
        {{{"split_category_id", groceries},
          {"split_amount", "30"},
          {"split_category_id", home},
          {"split_amount", ""}},
         "error: Enter a valid dollar amount."},
        {{{"split_category_id", groceries},
          {"split_amount", "30"},
          {"split_category_id", ""},
          {"split_amount", "20"}},
         "error: Choose a category for every split amount."},
    };
    for (const auto& [fields, flash] : refusals) {
        std::string input;
        for (const auto& [k, v] : fields) input += k + "=" + v + " ";
        EXPECT_EQ(only_flash(client.follow(client.post(url, fields))), flash) << "input: " << input;
    }
    // Checked once after all the refusals, so it shows that none of them touched the set saved
    // earlier.
    EXPECT_EQ(split_sums(*db, id), "-3000,-2000");

    res = client.post(url, {{"action", "clear"}});
    EXPECT_EQ(only_flash(client.follow(res)),
              "success: Transaction split removed; the transaction category is used again.");
    EXPECT_EQ(split_sums(*db, id), "");
}

TEST(Splits, OnlyACountedRowHasAnEditor) {
    TestProfile profile;
    auto db = profile.db();
    const auto canonical = seed(*db, {});
    const auto duplicate = seed(*db, {.duplicate_of_id = canonical});
    db->commit();
    auto client = profile.client();
    client.get("/transactions");
    // The braced list needs a single element type, hence the explicit std::int64_t for the unknown
    // id.
    for (const auto id : {duplicate, std::int64_t{999}}) {
        const std::string url = "/transactions/" + std::to_string(id) + "/splits";
        EXPECT_EQ(client.get(url).status, 404) << "url: " << url;
        // The page refuses to clear a duplicate's split, although clear_transaction_splits itself
        // accepts one, as the test above shows. The restriction to counted rows therefore belongs
        // to the page and not to that function.
        EXPECT_EQ(client.post(url, {{"action", "clear"}}).status, 404) << "url: " << url;
    }
}
