/*
 * Follows a receipt from creation through matching, manual linking and unlinking, against
 * transactions seeded in a fresh database. Creating a receipt compares it with existing
 * transactions at once, so a test seeds the bank row before the receipt when it should match and
 * after it when it should not. Receipt totals are positive while payments are negative. Results
 * are read back from the receipts, transactions and reconciliation_events tables, because the
 * returned outcome and the stored status can differ.
 */
#include "receipts/receipt_records.hpp"

#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "receipts/receipt_item_writer.hpp"
#include "receipts_fixture.hpp"
#include "support/test_profile.hpp"

namespace quorvanta::receipts {
namespace {

using namespace testing_support;

class ReceiptRecords : public ::testing::Test {
protected:
    TestProfile profile;
    std::unique_ptr<Db> db = profile.db();
    int files = 0;

    // The counter rises before use, so the first file's hash is 64 times the letter b, the
    // second's 64 times c. Distinct hashes keep receipts in one test from being refused as the
    // same upload.
    StoredFile file() {
        ++files;
        const std::string sha(64, static_cast<char>('a' + files));
        return {std::to_string(files) + ".png", sha, "r.png", true};
    }
    // Creates the receipt and returns its id with the reconciliation outcome. With the default
    // PaymentDefaults no provisional payment is requested.
    std::pair<std::int64_t, std::string> receipt(std::optional<std::int64_t> total,
                                                 std::string merchant = "Corner Grocer",
                                                 std::string date = "2024-03-05",
                                                 PaymentDefaults defaults = {}) {
        ReceiptDetails details;
        details.merchant = merchant;
        details.purchase_date = date;
        details.total_cents = total;
        return create_receipt(*db, file(), details, defaults);
    }
    // Queries afresh on each call, so a check after a change sees the current row. The id must
    // exist, as the result is dereferenced unchecked.
    Row receipt_of(std::int64_t id) {
        return *db->query_one("SELECT * FROM receipts WHERE id = :id", {{":id", id}});
    }
    std::int64_t events(const std::string& action) {
        return db
            ->scalar("SELECT COUNT(*) FROM reconciliation_events WHERE action = :a",
                     {{":a", action}})
            .as_int();
    }
    std::string refusal(const std::function<void()>& f) {
        try {
            f();
        } catch (const ValidationError& e) {
            return e.what();
        }
        return "";
    }
};

// Each total fits exactly one seeded amount, so a case tests one score. A score of 100 links by
// itself, 80 and 70 wait for review, and 65 counts as no match. Only the automatic match stores a
// transaction id.
TEST_F(ReceiptRecords, ReconciliationOutcomeFollowsTheBestCandidate) {
    seed_transaction(*db, -1250, "2024-03-05", "Corner Grocer");  // same day, same merchant: 100
    seed_transaction(*db, -2000, "2024-03-05", "Fuel Depot");     // other merchant, same day: 80
    seed_transaction(*db, -3000, "2024-03-03", "Fuel Depot");     // two days: 70
    seed_transaction(*db, -4000, "2024-03-02", "Fuel Depot");     // three days: 65
    struct Case {
        std::int64_t total;
        std::string outcome;
        std::string status;
    } cases[] = {{1250, "matched", "matched"},
                 {2000, "needs_review", "needs_review"},
                 {3000, "needs_review", "needs_review"},
                 {4000, "unmatched", "unmatched"}};
    for (const auto& c : cases) {
        const auto [id, outcome] = receipt(c.total);
        EXPECT_EQ(outcome, c.outcome) << c.total;
        EXPECT_EQ(receipt_of(id).text("status"), c.status) << c.total;
        EXPECT_EQ(receipt_of(id)["transaction_id"].is_null(), c.outcome != "matched") << c.total;
    }
    EXPECT_EQ(events("auto_match"), 1);
}

TEST_F(ReceiptRecords, IncompleteReceiptsStayUnmatchedWithoutCandidates) {
    seed_transaction(*db, -1250, "2024-03-05", "Corner Grocer");
    // A provisional payment is requested here, but without a total none can be created; the
    // transaction count below stays at 1.
    const auto [id, outcome] = receipt(std::nullopt, "Corner Grocer", "2024-03-05", {true, "", ""});
    EXPECT_EQ(outcome, "unmatched");
    EXPECT_TRUE(receipt_match_candidates(*db, receipt_of(id)).empty());
    EXPECT_EQ(db->scalar("SELECT COUNT(*) FROM transactions").as_int(), 1);
    EXPECT_EQ(refusal([&] {
                  // This repeats the hash that file() gave the first receipt. The path and name
                  // differ, so the content hash alone decides.
                  create_receipt(*db, {"x.png", std::string(64, 'b'), "x", false}, {}, {});
              }),
              "That exact receipt was already uploaded as receipt #" + std::to_string(id) + ".");
}

// With no bank row yet, the receipt creates its own pending payment, found through an external id
// built from the receipt id. The outcome is "provisional" although the receipt's status is already
// "matched".
TEST_F(ReceiptRecords, ProvisionalPaymentFoldsIntoTheBankRowOnManualLink) {
    const auto [id, outcome] = receipt(1899, "Hardware Hut", "2024-04-10", {true, "Home", "Visa"});
    EXPECT_EQ(outcome, "provisional");
    const auto provisional = *db->query_one("SELECT * FROM transactions WHERE external_id = :e",
                                            {{":e", "receipt:" + std::to_string(id)}});
    EXPECT_EQ(provisional.text("status"), "pending");
    EXPECT_EQ(provisional.text("source"), "receipt");
    EXPECT_EQ(provisional.integer("amount_cents"), -1899);
    EXPECT_EQ(provisional.text("receipt_path"), receipt_of(id).text("file_path"));
    EXPECT_EQ(receipt_of(id).text("status"), "matched");

    // Seeded only now, because an existing row for this amount could have been matched when the
    // receipt was created.
    const auto bank = seed_transaction(*db, -1899, "2024-04-11", "HARDWARE HUT 123");
    manually_link_receipt(*db, id, bank);
    const auto bank_row =
        *db->query_one("SELECT * FROM transactions WHERE id = :id", {{":id", bank}});
    // The provisional row was copied before the link, so this shows that its category was carried
    // over to the bank row.
    EXPECT_EQ(bank_row["category_id"], provisional["category_id"]);
    EXPECT_EQ(db->scalar("SELECT duplicate_of_id FROM transactions WHERE id = :id",
                         {{":id", provisional.integer("id")}})
                  .as_int(),
              bank);
    EXPECT_EQ(receipt_of(id).integer("transaction_id"), bank);
    EXPECT_EQ(receipt_of(id).text("status"), "matched");
    EXPECT_EQ(events("receipt_provisional_link"), 1);
    // A receipt on a bank row cannot be moved by hand to another row.
    const auto other = seed_transaction(*db, -1899, "2024-04-12", "Other");
    EXPECT_EQ(
        refusal([&] { manually_link_receipt(*db, id, other); }),
        "That exact receipt is already attached to transaction #" + std::to_string(bank) + ".");
    // The receipt is attached to the bank row, so the previous refusal would apply as well; the
    // duplicate check comes first.
    EXPECT_EQ(refusal([&] { manually_link_receipt(*db, id, provisional.integer("id")); }),
              "Choose the canonical transaction, not a linked duplicate.");
}

TEST_F(ReceiptRecords, OtherAmountNeedsReviewUntilTheTransactionAgrees) {
    const auto tx = seed_transaction(*db, -1000, "2024-03-05", "Corner Grocer");
    const auto id = register_linked_receipt(*db, file(), tx, "Corner Grocer", "2024-03-05", -1000);
    EXPECT_EQ(receipt_of(id).text("status"), "matched");
    db->execute("UPDATE receipts SET total_cents = 1100 WHERE id = :id", {{":id", id}});
    // 11.00 no longer agrees with the 10.00 payment. The receipt goes to review but keeps its
    // link, so correcting the payment is enough to match it again.
    EXPECT_EQ(reconcile_receipt(*db, id, {}), "needs_review");
    EXPECT_EQ(receipt_of(id).integer("transaction_id"), tx);
    db->execute("UPDATE transactions SET amount_cents = -1100 WHERE id = :id", {{":id", tx}});
    EXPECT_EQ(reconcile_receipt(*db, id, {}), "matched");
    EXPECT_EQ(events("direct_attach"), 1);

    // Returns the number of receipts released. The receipt itself stays and goes back to review
    // without a transaction.
    EXPECT_EQ(unlink_receipts_for_transaction(*db, tx), 1);
    EXPECT_TRUE(receipt_of(id)["transaction_id"].is_null());
    EXPECT_EQ(receipt_of(id).text("status"), "needs_review");
    EXPECT_EQ(events("transaction_deleted_unlink"), 1);
}

// The linked row has the same amount, day and merchant, so it would be the stronger candidate if
// it were not left out.
TEST_F(ReceiptRecords, CandidatesLeaveOutTheLinkedRow) {
    const auto linked = seed_transaction(*db, -500, "2024-03-05", "Corner Grocer");
    seed_transaction(*db, -500, "2024-03-11", "Corner Grocer");  // six days: inside the page window
    const auto id =
        register_linked_receipt(*db, file(), linked, "Corner Grocer", "2024-03-05", -500);
    const auto candidates = receipt_match_candidates(*db, receipt_of(id));
    ASSERT_EQ(candidates.size(), 1u);
    EXPECT_NE(candidates[0].transaction.integer("id"), linked);
    EXPECT_TRUE(candidates[0].transaction.has("account"));
}

}  // namespace
}  // namespace quorvanta::receipts
