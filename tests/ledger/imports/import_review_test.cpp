/*
 * Exercises `resolve_import_review` end to end against a database: rows are imported so that some
 * wait in `reconciliation_queue`, one review is decided by id and action, and SQL then checks what
 * changed in transactions, receipts, accounts, aliases, events and the queue. Order matters: the
 * row to be matched has to exist before the import that proposes it, and the review id has to be
 * read while the review is still pending. Tests commit or roll back themselves after a decision. A
 * refused decision is checked through its message, and the later tests cover fingerprints,
 * repeated decisions, re-import after deletion and timestamps.
 */
#include "ledger/imports/import_review.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "core/crypto.hpp"
#include "ledger/importers/importer_fixtures.hpp"
#include "ledger/imports/import_engine.hpp"
#include "ledger/imports/import_engine_support.hpp"
#include "support/pinned_clock.hpp"
#include "support/test_profile.hpp"

using namespace quorvanta;
using namespace quorvanta::import_tests;
using ledger::import_transactions;
using ledger::resolve_import_review;

namespace {

// The rows differ in date, merchant and amount, so importing them under a second label queues two
// separate reviews, one per row. Tests depend on that count of two.
const std::vector<std::vector<std::string>> TWO_ROWS = {{"2024-03-05", "Book Store", "-12.00"},
                                                        {"2024-03-06", "Gas Stop", "-40.00"}};

/// Imports the same export under "Checking" and then under "Checking 2": two twin reviews.
void queue_twins_on_a_second_account(Db& db) {
    // The first import creates the rows that the second one is compared with. Institution and
    // contents are the same in both calls; the account label alone differs.
    import_transactions(db, parse_bank_csv(TWO_ROWS, "ally", "Checking"), "march.csv");
    const auto result =
        import_transactions(db, parse_bank_csv(TWO_ROWS, "ally", "Checking 2"), "march.csv");
    // The fourth counter is the number of rows sent to review, so nothing from the second import
    // is inserted yet. `ASSERT_EQ` needs a function returning void, and on failure it leaves this
    // helper but not the calling test.
    ASSERT_EQ(counters(result), expect_counters(0, 0, 0, 2));
}

// Needs at least one pending review, since `at(0)` has nothing to return from an empty queue. Call
// it before the decision, because a resolved review is no longer pending.
std::int64_t first_pending(Db& db) { return pending_reviews(db).at(0).integer("id"); }

/// A receipt-made pending payment of -42.10 on the 5th with its receipt; returns the row id.
std::int64_t provisional_receipt_payment(Db& db, const std::string& merchant) {
    // The category and notes are filled in so that a merge has something to carry over to the bank
    // row.
    db.execute(R"sql(
        INSERT INTO transactions (external_id, posted_date, merchant, raw_description,
                                  amount_cents, category_id, notes, source, status)
        VALUES ('receipt:1', '2024-03-05', :merchant, :merchant, -4210,
                (SELECT id FROM categories WHERE name = 'Groceries'), 'weekly shop', 'receipt',
                'pending'))sql",
               {{":merchant", merchant}});
    // Read before the receipt is inserted, because that insert changes the last row id.
    const std::int64_t id = db.last_insert_rowid();
    // The receipt holds the positive total 4210 while the payment is stored as -4210. Its fixed id
    // of 1 lets the test find it again after the merge.
    db.execute(R"sql(
        INSERT INTO receipts (id, file_path, file_sha256, original_filename, merchant,
                              purchase_date, total_cents, transaction_id, status)
        VALUES (1, 'abc.jpg', 'abc', 'shop.jpg', :merchant, '2024-03-05', 4210, :id, 'matched'))sql",
               {{":merchant", merchant}, {":id", id}});
    db.commit();
    return id;
}

// The amount equals that of the seeded rows, and the default date does too. With a merchant such
// as "TRADER JOES" against "Xyz", date and amount agree but the names do not, which yields a
// review with score 80 instead of an automatic match.
void import_bank_row(Db& db, const std::string& merchant, const std::string& date = "2024-03-05") {
    import_transactions(db, {incoming("csv:bank1", date, merchant, -4210)}, "bank.csv");
}

// The statement contains an "AMAZON MKTP" credit, which waits for a refund or transfer decision.
// The account label is passed as empty.
ledger::ParseResult discover_statement() {
    return ledger::parse_file("discover_card.qfx",
                              testing_support::read_importer_fixture("discover_card.qfx"),
                              "discover", "");
}

/// A corrected legacy Discover row with its correction event.
std::int64_t corrected_legacy_row(Db& db, const std::string& date, const std::string& merchant,
                                  std::int64_t amount_cents) {
    // The external id is built from the merchant, so the row can be matched to the new statement
    // by date, merchant and amount but not by a shared id.
    const std::int64_t id = seed_transaction(db, date, merchant, amount_cents, "discover:old.qfx",
                                             std::nullopt, "ofx:legacy-" + merchant);
    // This event is part of what makes the legacy match valid: the refusal table deletes it and
    // expects the merge to be turned down.
    db.execute(
        "INSERT INTO reconciliation_events (transaction_id, action) "
        "VALUES (:id, 'discover_scope_corrected')",
        {{":id", id}});
    db.commit();
    return id;
}

// Looks the review up by id whatever its status, so it also works after a decision. The id must
// exist, because the optional result is dereferenced unchecked.
Row review_row(Db& db, std::int64_t id) {
    return *db.query_one("SELECT * FROM reconciliation_queue WHERE id = :id", {{":id", id}});
}

}  // namespace

// Runs the same two merges with and without a balance snapshot on the spare account. The snapshot
// counts as a use of the account, so it stays active even when no review names it any more.
TEST(ImportReview, MergingATwinTeachesTheLabelAndRetiresTheSpareAccountOnceNothingUsesIt) {
    for (const bool spare_has_balance : {false, true}) {
        TestProfile profile;
        auto db = profile.db();
        queue_twins_on_a_second_account(*db);
        const std::int64_t checking = account_id(*db, "Checking");
        const std::int64_t spare = account_id(*db, "Checking 2");
        if (spare_has_balance) {
            db->execute(
                "INSERT INTO account_balance_snapshots (account_id, as_of_date, "
                "balance_cents) VALUES (:id, '2024-03-31', 100)",
                {{":id", spare}});
            db->commit();
        }
        // Both reviews are captured up front, so the second can still be addressed by id once the
        // first is resolved.
        const auto reviews = pending_reviews(*db);

        resolve_import_review(*db, reviews[0].integer("id"), "merge");
        // `count` returns the single integer the query selects, so here it reads a flag and
        // further down an account id, not just a number of rows.
        EXPECT_EQ(count(*db, "SELECT active FROM accounts WHERE id = :id", {{":id", spare}}), 1)
            << "another pending review still names the spare account";
        resolve_import_review(*db, reviews[1].integer("id"), "merge");
        db->commit();
        EXPECT_EQ(count(*db, "SELECT active FROM accounts WHERE id = :id", {{":id", spare}}),
                  spare_has_balance ? 1 : 0)
            << "spare has balance: " << spare_has_balance;

        // The learned label is stored in lower case under its institution: "Checking 2" becomes
        // 'checking 2' and points to the first account's id.
        EXPECT_EQ(count(*db,
                        "SELECT account_id FROM account_aliases WHERE institution_key = "
                        "'ally' AND alias_name = 'checking 2'"),
                  checking);
        // Merged rows are still inserted, but as duplicates, and they are filed under the first
        // account instead of the spare one.
        EXPECT_EQ(count(*db,
                        "SELECT COUNT(*) FROM transactions WHERE duplicate_of_id IS NOT NULL "
                        "AND account_id = :id",
                        {{":id", checking}}),
                  2);
        // A twin scores 100, unlike the 80 given to an overlap where the merchants differ.
        EXPECT_EQ(count(*db,
                        "SELECT COUNT(*) FROM reconciliation_events WHERE action = "
                        "'review_merge' AND score = 100 AND details = 'Approved from import "
                        "review queue'"),
                  2);
        EXPECT_EQ(count(*db,
                        "SELECT COUNT(*) FROM reconciliation_queue WHERE status = 'merged' "
                        "AND resolution_action = 'merge' AND resolved_at IS NOT NULL"),
                  2);

        // Later exports under that label land on the first account and are known there.
        const auto again =
            import_transactions(*db, parse_bank_csv(TWO_ROWS, "ally", "Checking 2"), "march.csv");
        // The second counter is the number of rows already known. Both rows land there, so the
        // alias leads to neither new inserts nor new reviews.
        EXPECT_EQ(counters(again), expect_counters(0, 2, 0, 0));
    }
}

// The duplicate link points from the older receipt row to the newer bank row, the reverse of the
// hand-made case below. Everything attached to the receipt row has to follow: category, notes, the
// receipt's own link and the event.
TEST(ImportReview, MergingIntoAPendingReceiptPaymentMakesTheBankRowTheCountedOne) {
    TestProfile profile;
    auto db = profile.db();
    const std::int64_t provisional = provisional_receipt_payment(*db, "Xyz");
    import_bank_row(*db, "TRADER JOES");
    const auto review = pending_reviews(*db).at(0);
    EXPECT_EQ(review.integer("score"), 80);

    resolve_import_review(*db, review.integer("id"), "merge");
    db->commit();
    // The left join keeps the bank row in the result even without a category, so a lost category
    // fails its own check instead of looking like a missing row.
    const auto bank = db->query_one(R"sql(
        SELECT t.*, c.name AS category FROM transactions t
        LEFT JOIN categories c ON c.id = t.category_id WHERE external_id = 'csv:bank1')sql");
    ASSERT_TRUE(bank);
    const std::int64_t bank_id = bank->integer("id");
    EXPECT_TRUE((*bank)["duplicate_of_id"].is_null());
    EXPECT_EQ(bank->text("category"), "Groceries");
    EXPECT_EQ(bank->text("notes"), "weekly shop");
    EXPECT_EQ(count(*db, "SELECT duplicate_of_id FROM transactions WHERE id = :id",
                    {{":id", provisional}}),
              bank_id);
    const auto receipt = db->query_one("SELECT * FROM receipts WHERE id = 1");
    EXPECT_EQ(receipt->integer("transaction_id"), bank_id);
    EXPECT_EQ(receipt->text("status"), "matched");
    // The event belongs to the row that stays counted, which here is the bank row.
    EXPECT_EQ(count(*db,
                    "SELECT transaction_id FROM reconciliation_events WHERE action = "
                    "'review_merge' AND score = 80"),
              bank_id);
}

// The same date, amount and merchants as in the receipt case, but the existing row's source is
// 'manual'. That alone turns the direction round: the bank row becomes the duplicate and the event
// is filed under the hand-made row.
TEST(ImportReview, MergingIntoAHandMadeRowKeepsTheHandMadeRowCounted) {
    TestProfile profile;
    auto db = profile.db();
    const std::int64_t manual = seed_transaction(*db, "2024-03-05", "Xyz", -4210, "manual");
    import_bank_row(*db, "TRADER JOES");
    resolve_import_review(*db, first_pending(*db), "merge");
    EXPECT_EQ(
        count(*db, "SELECT duplicate_of_id FROM transactions WHERE external_id = 'csv:bank1'"),
        manual);
    EXPECT_EQ(count(*db,
                    "SELECT transaction_id FROM reconciliation_events "
                    "WHERE action = 'review_merge'"),
              manual);
}

// The proposed match is dropped, so the new row has no duplicate link and counts beside the manual
// one. The event still records the score of 80 that led to the proposal.
TEST(ImportReview, KeepingARowSeparateInsertsItAsItsOwnCountedRow) {
    TestProfile profile;
    auto db = profile.db();
    seed_transaction(*db, "2024-03-05", "Xyz", -4210, "manual");
    import_bank_row(*db, "TRADER JOES");
    const std::int64_t id = first_pending(*db);
    resolve_import_review(*db, id, "separate");
    const auto row = db->query_one("SELECT * FROM transactions WHERE external_id = 'csv:bank1'");
    ASSERT_TRUE(row);
    EXPECT_TRUE((*row)["duplicate_of_id"].is_null());
    // The source comes from the incoming row itself, not from the "bank.csv" name passed to the
    // import.
    EXPECT_EQ(row->text("source"), "ally:statement.csv");
    EXPECT_EQ(count(*db,
                    "SELECT COUNT(*) FROM reconciliation_events WHERE action = "
                    "'review_separate' AND transaction_id = :id AND score = 80 AND details "
                    "= 'Kept separate from proposed overlap'",
                    {{":id", row->integer("id")}}),
              1);
    // Keeping a row separate ends in 'imported', whereas a merge ends in 'merged'.
    EXPECT_EQ(review_row(*db, id).text("status"), "imported");
}

// The action string decides three fields at once. "refund" gives category Refunds and leaves the
// row in reports; "transfer" gives Transfers and sets `excluded_from_reports` to 1. In both cases
// `reporting_kind` is the action itself.
TEST(ImportReview, DiscoverCreditsBecomeRefundsOrCardPayments) {
    for (const std::string action : {"refund", "transfer"}) {
        TestProfile profile;
        auto db = profile.db();
        import_transactions(*db, discover_statement().transactions, "discover_card.qfx");
        const std::int64_t id = first_pending(*db);
        resolve_import_review(*db, id, action);
        // Finding the row by merchant works because no legacy row with the same name was seeded;
        // the next test has two such rows and looks up by id.
        const auto row = db->query_one(R"sql(
            SELECT t.*, c.name AS category FROM transactions t
            LEFT JOIN categories c ON c.id = t.category_id WHERE t.merchant = 'AMAZON MKTP')sql");
        ASSERT_TRUE(row) << "action: " << action;
        EXPECT_EQ(row->text("category"), action == "refund" ? "Refunds" : "Transfers");
        EXPECT_EQ(row->text("reporting_kind"), action);
        EXPECT_EQ(row->integer("excluded_from_reports"), action == "transfer" ? 1 : 0);
        EXPECT_EQ(db->scalar("SELECT details FROM reconciliation_events WHERE transaction_id = :id "
                             "AND action = 'discover_credit_reviewed' AND score = 100",
                             {{":id", row->integer("id")}})
                      .as_text(),
                  "Reviewed as " + action);
        EXPECT_EQ(review_row(*db, id).text("status"), "imported");
    }
}

TEST(ImportReview, AReviewedLegacyCreditUpdatesTheRecoveredRowAndLinksToIt) {
    TestProfile profile;
    auto db = profile.db();
    // Date, merchant and amount equal those of the statement's credit, so the import can tie the
    // two together.
    const std::int64_t legacy = corrected_legacy_row(*db, "2024-03-12", "AMAZON MKTP", 1500);
    import_transactions(*db, discover_statement().transactions, "discover_card.qfx");
    resolve_import_review(*db, first_pending(*db), "transfer");

    // The decision is written to the recovered row, which keeps its id and stays the counted one;
    // the freshly imported row only links to it.
    const auto updated = db->query_one(R"sql(
        SELECT t.*, c.name AS category FROM transactions t
        LEFT JOIN categories c ON c.id = t.category_id WHERE t.id = :id)sql",
                                       {{":id", legacy}});
    EXPECT_EQ(updated->text("category"), "Transfers");
    EXPECT_EQ(updated->text("reporting_kind"), "transfer");
    EXPECT_EQ(updated->integer("excluded_from_reports"), 1);
    // The pattern 'discover:d%' selects the newly imported row and leaves out the legacy one,
    // whose source is 'discover:old.qfx'.
    EXPECT_EQ(count(*db,
                    "SELECT duplicate_of_id FROM transactions WHERE source LIKE 'discover:d%' "
                    "AND merchant = 'AMAZON MKTP'"),
              legacy);
    EXPECT_EQ(db->scalar("SELECT details FROM reconciliation_events WHERE transaction_id = :id "
                         "AND action = 'discover_credit_reviewed'",
                         {{":id", legacy}})
                  .as_text(),
              "Reviewed as transfer and linked to recovered legacy source row");
}

// A table of decisions that must be turned down, each with its exact sentence. Many setups queue a
// valid review first and then change the database underneath it, which shows that the match is
// checked again at decision time and not taken from the queue.
TEST(ImportReview, RefusesWithTheOwnersSentence) {
    struct Case {
        const char* name;
        // Seeds the profile and returns the review to decide.
        std::function<std::int64_t(Db&)> setup;
        const char* action;
        const char* sentence;
    };
    // A review from the same export under a second label. It needs date, merchant and amount to
    // stay equal, so changing one of them on the candidate is enough for a refusal.
    const auto twin = [](Db& db) {
        queue_twins_on_a_second_account(db);
        return first_pending(db);
    };
    // A review from a looser match, with equal date and amount but different merchants.
    const auto overlap = [](Db& db) {
        seed_transaction(db, "2024-03-05", "Xyz", -4210, "manual");
        import_bank_row(db, "TRADER JOES");
        return first_pending(db);
    };
    // Wraps a setup so that the candidate of its review is altered afterwards. `sql` must be an
    // UPDATE without a WHERE clause, because one is appended. The returned lambda captures by
    // copy, since it runs after this call has ended; the copied pointer stays valid because the
    // callers pass string literals.
    const auto candidate_sql = [](const char* sql, auto setup) {
        return [=](Db& db) {
            const std::int64_t id = setup(db);
            db.execute(std::string(sql) +
                           " WHERE id = (SELECT candidate_transaction_id FROM reconciliation_queue "
                           "WHERE id = :id)",
                       {{":id", id}});
            db.commit();
            return id;
        };
    };
    // Where several checks could apply, a case breaks one thing so that its own sentence appears.
    // For example, the twin cases edit amount, merchant or date singly, while the overlap is moved
    // from the 5th to the 20th to leave the matching range.
    const Case cases[] = {
        {"missing review", [](Db&) -> std::int64_t { return 999; }, "merge",
         "That review item no longer exists."},
        {"unknown action", overlap, "dismiss", "Unknown reconciliation action."},
        {"merge of a Discover credit",
         [](Db& db) {
             import_transactions(db, discover_statement().transactions, "d.qfx");
             return first_pending(db);
         },
         "merge", "Choose whether the Discover credit is a refund or payment."},
        {"merge without candidate",
         [](Db& db) {
             // The database is empty at this point, so the preset review reason queues the row
             // without a candidate to merge into.
             auto row = incoming("simplefin:1", "2024-03-05", "Deli", -900, "simplefin:abc");
             row.review_reason = "simplefin_overlap_ambiguous";
             import_transactions(db, {row}, "simplefin:abc:Checking");
             return first_pending(db);
         },
         "merge", "The proposed transaction no longer exists."},
        {"candidate deleted",
         [=](Db& db) {
             // Here a candidate did exist when the review was queued and is deleted later; the
             // sentence is the same as for a review that never had one.
             const std::int64_t id = overlap(db);
             db.execute("DELETE FROM transactions WHERE source = 'manual'");
             db.commit();
             return id;
         },
         "merge", "The proposed transaction no longer exists."},
        {"candidate now a duplicate",
         candidate_sql("UPDATE transactions SET duplicate_of_id = "
                       "(SELECT MAX(id) FROM transactions)",
                       twin),
         "merge",
         "The proposed transaction changed or is no longer canonical. Refresh the review."},
        {"candidate amount edited",
         candidate_sql("UPDATE transactions SET amount_cents = -1", twin), "merge",
         "The proposed transaction amount changed. Refresh instead of merging unlike rows."},
        {"twin merchant edited",
         candidate_sql("UPDATE transactions SET merchant = 'Something Else'", twin), "merge",
         "The proposed account-identity match changed. Refresh the review."},
        {"twin date edited",
         candidate_sql("UPDATE transactions SET posted_date = '2024-03-01'", twin), "merge",
         "The proposed account-identity match changed. Refresh the review."},
        {"legacy correction gone",
         [](Db& db) {
             // The event has to be present during the import for the legacy match to be proposed,
             // and is removed only afterwards.
             const std::int64_t legacy =
                 corrected_legacy_row(db, "2024-03-05", "SHELL OIL & GAS", -4210);
             import_transactions(db, discover_statement().transactions, "d.qfx");
             db.execute("DELETE FROM reconciliation_events WHERE transaction_id = :id",
                        {{":id", legacy}});
             db.commit();
             return first_pending(db);
         },
         "merge", "The proposed legacy match changed. Refresh the review."},
        {"overlap moved out of reach",
         candidate_sql("UPDATE transactions SET posted_date = '2024-03-20'", overlap), "merge",
         "The proposed overlap no longer satisfies the receipt/import match rules. Refresh the "
         "review."},
        {"already resolved differently",
         [=](Db& db) {
             // The refusal needs a different second action. Repeating "separate" would be
             // accepted, as a later test shows.
             const std::int64_t id = overlap(db);
             resolve_import_review(db, id, "separate");
             db.commit();
             return id;
         },
         "merge", "That review item was already resolved differently."},
    };
    // A new profile per case keeps the seeded rows of one case from matching the imports of
    // another.
    for (const auto& c : cases) {
        TestProfile profile;
        auto db = profile.db();
        const std::int64_t id = c.setup(*db);
        // `refusal` returns the message of the refused call, or an empty string when the call goes
        // through. `EXPECT_EQ` lets the remaining cases run after a mismatch.
        EXPECT_EQ(refusal([&] { resolve_import_review(*db, id, c.action); }), c.sentence)
            << "input: " << c.name;
        // Ends whatever transaction the refused call left open before the profile goes away.
        db->rollback();
    }
}

TEST(ImportReview, ADecisionOnAChangedCandidateIsRefusedUntilThePageIsRefreshed) {
    TestProfile profile;
    auto db = profile.db();
    queue_twins_on_a_second_account(*db);
    const std::int64_t id = first_pending(*db);
    // Taken before the edit, this plays the part of the value a loaded page would send back.
    const std::string shown = ledger::import_review_candidate_fingerprint(*db, review_row(*db, id));
    // An edit that leaves every validated field alone still moves the candidate's updated_at.
    db->execute(
        "UPDATE transactions SET notes = 'checked', updated_at = '2099-01-01 00:00:00' "
        "WHERE id = :id",
        {{":id", review_row(*db, id).integer("candidate_transaction_id")}});
    db->commit();
    // Amount, date and merchant are unchanged, so without the fingerprint this merge would be
    // accepted. The fingerprint is an optional last argument; most tests leave it out.
    EXPECT_EQ(refusal([&] { resolve_import_review(*db, id, "merge", shown); }),
              "The proposed transaction changed after this page loaded. Refresh before deciding.");
    db->rollback();
    // The candidate is read again after the edit, so the new digest reflects the changed
    // `updated_at`, and the same decision now goes through.
    const std::string fresh = ledger::import_review_candidate_fingerprint(*db, review_row(*db, id));
    EXPECT_NE(fresh, shown);
    EXPECT_EQ(refusal([&] { resolve_import_review(*db, id, "merge", fresh); }), "");
}

// Repeating a decision must be harmless, for instance when a form is sent twice. The second call
// reports no refusal, yet adds neither a transaction nor an event.
TEST(ImportReview, TheSameDecisionTwiceSucceedsOnceAndThenChangesNothing) {
    TestProfile profile;
    auto db = profile.db();
    queue_twins_on_a_second_account(*db);
    const std::int64_t id = first_pending(*db);
    resolve_import_review(*db, id, "separate");
    db->commit();
    // The baseline is taken after the first decision, which itself adds a row and an event.
    const std::int64_t rows = count(*db, "SELECT COUNT(*) FROM transactions");
    const std::int64_t events = count(*db, "SELECT COUNT(*) FROM reconciliation_events");
    EXPECT_EQ(refusal([&] { resolve_import_review(*db, id, "separate"); }), "");
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM transactions"), rows);
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM reconciliation_events"), events);
}

// Pins the exact text that is hashed: keys in alphabetical order, no spaces, and non-ASCII
// characters as lower-case escapes. A change in any of these alters the digest, so fingerprints
// handed out earlier would stop matching.
TEST(ImportReview, TheFingerprintIsTheDigestOfCanonicalJson) {
    TestProfile profile;
    auto db = profile.db();
    auto row = incoming("simplefin:1", "2024-03-05", "Caf\xc3\xa9 \xf0\x9f\x8d\xb5", -4210,
                        "simplefin:abc");
    row.review_reason = "simplefin_initial_overlap";
    import_transactions(*db, {row}, "simplefin:abc:Checking");
    const Row review = pending_reviews(*db).at(0);
    // Raw string literals keep the backslash sequences as plain text, as they appear in the JSON.
    // The candidate is null because the review was queued without one.
    const std::string expected =
        R"({"candidate":null,"review_amount_cents":-4210,"review_date":"2024-03-05",)"
        R"("review_id":)" +
        std::to_string(review.integer("id")) +
        R"(,"review_merchant":"Caf\u00e9 \ud83c\udf75","review_status":"pending"})";
    EXPECT_EQ(ledger::import_review_candidate_fingerprint(*db, review),
              crypto::sha256_hex(expected));

    // A candidate that no longer exists is shown as missing.
    db->execute_script("PRAGMA foreign_keys = OFF");
    // With foreign keys off, an id that matches no transaction can be stored. The update has no
    // WHERE clause and relies on this review being the only row in the queue.
    db->execute("UPDATE reconciliation_queue SET candidate_transaction_id = 424242");
    db->commit();
    // A vanished candidate is written as an object with "missing", not as null, so its digest
    // differs from that of a review which never had a candidate.
    const std::string missing = R"({"candidate":{"missing":true},"review_amount_cents":-4210,)"
                                R"("review_date":"2024-03-05","review_id":)" +
                                std::to_string(review.integer("id")) +
                                R"(,"review_merchant":"Caf\u00e9 \ud83c\udf75",)"
                                R"("review_status":"pending"})";
    // The review is fetched again, because the earlier copy still holds the old candidate value.
    EXPECT_EQ(ledger::import_review_candidate_fingerprint(*db, pending_reviews(*db).at(0)),
              crypto::sha256_hex(missing));
}

// A resolved review normally makes its external id count as known. Once the row it produced is
// deleted, the next import has to let go of that id, or the transaction could not come back.
TEST(ImportReview, ADecisionWhoseRowWasDeletedReleasesTheIdentityForTheNextImport) {
    TestProfile profile;
    auto db = profile.db();
    queue_twins_on_a_second_account(*db);
    const auto reviews = pending_reviews(*db);
    const std::string identity = reviews[0].text("external_id");
    resolve_import_review(*db, reviews[0].integer("id"), "separate");
    db->execute("DELETE FROM transactions WHERE external_id = :identity",
                {{":identity", identity}});
    db->commit();

    const auto result =
        import_transactions(*db, parse_bank_csv(TWO_ROWS, "ally", "Checking 2"), "march.csv");
    // One row is known, because its review is still pending; the other is queued again, because
    // its decision lost its row.
    EXPECT_EQ(counters(result), expect_counters(0, 1, 0, 1));
    const auto audit = db->query_one(
        "SELECT * FROM audit_log WHERE entity_type = 'reconciliation_queue' AND action = "
        "'released_for_reimport'");
    ASSERT_TRUE(audit);
    // The audit entry names the old review, with its id stored as text.
    EXPECT_EQ(audit->text("entity_id"), std::to_string(reviews[0].integer("id")));
    // The snapshot shows the status before the release. This JSON has a space after the colon,
    // unlike the compact form used for fingerprints.
    EXPECT_THAT(audit->text("before_json"), ::testing::HasSubstr("\"status\": \"imported\""));
    EXPECT_THAT(audit->text("details"), ::testing::StartsWith("Resolved import identity released"));
    const auto requeued =
        db->query_one("SELECT * FROM reconciliation_queue WHERE external_id = :identity",
                      {{":identity", identity}});
    ASSERT_TRUE(requeued);
    EXPECT_EQ(requeued->text("status"), "pending");
    // The identity now belongs to a new review with a new id, so the earlier decision is not
    // reused and the row must be decided again.
    EXPECT_NE(requeued->integer("id"), reviews[0].integer("id"));
}

TEST(ImportReview, ALearnedLabelIsStampedWithTheClocksTime) {
    TestProfile profile;
    auto db = profile.db();
    queue_twins_on_a_second_account(*db);
    {
        // The clock is pinned only inside this block, so the imports above ran on normal time and
        // the decision alone can produce the pinned stamp. The merge is what creates the alias
        // whose `created_at` is checked.
        const PinnedClock pinned(PINNED_AT);
        resolve_import_review(*db, first_pending(*db), "merge");
        db->commit();
    }
    EXPECT_EQ(db->scalar("SELECT created_at FROM account_aliases WHERE institution_key = 'ally' "
                         "AND alias_name = 'checking 2'")
                  .as_text(),
              PINNED_STAMP);
}
