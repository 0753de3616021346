/*
 * Runs parsed or hand-built rows through import_transactions against a test profile's database and
 * checks both the returned counters and the stored tables. An incoming row ends as imported,
 * duplicate, matched with a provisional row, or queued for review, and most tests set up earlier
 * ledger rows that push it towards one of these. Other tests cover the Venmo settlement pass,
 * category suggestions, account lookup and the transaction rules. The order of steps matters: rows
 * are seeded and committed first, then the import runs, then the tables are read. Where several
 * cases share a test, each gets its own profile, so earlier rows cannot become candidates.
 */
#include "ledger/imports/import_engine.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ledger/categories/categorizer.hpp"
#include "ledger/importers/importer_fixtures.hpp"
#include "ledger/imports/import_engine_support.hpp"
#include "ledger/imports/import_references.hpp"
#include "ledger/matching/matching.hpp"
#include "support/test_profile.hpp"

using namespace quorvanta;
using namespace quorvanta::import_tests;
using ledger::import_transactions;
using ::testing::HasSubstr;

namespace {

// Also used by the failure test, which takes the grocery line by its index 2, so the order of
// these lines matters.
const std::vector<std::vector<std::string>> MARCH = {
    {"2024-03-01", "Coffee Shop", "-4.50"},
    {"2024-03-01", "Coffee Shop", "-4.50"},  // a second, genuine identical charge
    {"2024-03-02", "Grocery Mart", "-52.10"},
    {"2024-03-03", "Payroll Acme", "1500.00"},
};

}  // namespace

TEST(ImportEngine, TheSameFileTwiceAddsNothingTheSecondTime) {
    TestProfile profile;
    auto db = profile.db();
    const auto rows = parse_bank_csv(MARCH, "ally", "Checking");

    const auto first = import_transactions(*db, rows, "statement.csv");
    EXPECT_EQ(counters(first), expect_counters(4, 0, 0, 0));
    // The two identical coffee charges get different identities, so on the second run each finds
    // its own stored row and all four count as duplicates.
    const auto second = import_transactions(*db, rows, "statement.csv");
    EXPECT_EQ(counters(second), expect_counters(0, 4, 0, 0));

    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM transactions"), 4);
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM reconciliation_queue"), 0);
    // A run that adds nothing still records its own batch, with the duplicates counted there.
    const auto batch =
        db->query_one("SELECT * FROM import_batches WHERE id = :id", {{":id", *second.batch_id}});
    ASSERT_TRUE(batch);
    EXPECT_EQ(batch->text("filename"), "statement.csv");
    EXPECT_EQ(batch->integer("imported_count"), 0);
    EXPECT_EQ(batch->integer("duplicate_count"), 4);
    EXPECT_NE(first.batch_id, second.batch_id);
}

TEST(ImportEngine, RepeatedIdenticalChargesAreKeptAsSeparateRows) {
    TestProfile profile;
    auto db = profile.db();
    import_transactions(*db, parse_bank_csv(MARCH, "ally", "Checking"), "statement.csv");
    // A merged copy stays in the table with duplicate_of_id set, so a plain count could not tell
    // it from a separate charge. The filter shows that neither coffee row was taken for a copy of
    // the other.
    EXPECT_EQ(count(*db,
                    "SELECT COUNT(*) FROM transactions WHERE merchant = 'Coffee Shop' "
                    "AND duplicate_of_id IS NULL"),
              2);
}

TEST(ImportEngine, OverlappingExportsOfOneAccountAddOnlyTheNewDays) {
    TestProfile profile;
    auto db = profile.db();
    // The two exports differ in file name and share two days. The shared rows are recognised all
    // the same, so the file name cannot be part of a row's identity: 3 rows, then 1 new and 2
    // duplicates, make 4.
    const auto early = parse_bank_csv({{"2024-03-01", "Coffee Shop", "-4.50"},
                                       {"2024-03-05", "Book Store", "-12.00"},
                                       {"2024-03-06", "Hardware Hut", "-30.00"}},
                                      "ally", "Checking", "early.csv");
    const auto late = parse_bank_csv({{"2024-03-05", "Book Store", "-12.00"},
                                      {"2024-03-06", "Hardware Hut", "-30.00"},
                                      {"2024-03-09", "Gas Stop", "-40.00"}},
                                     "ally", "Checking", "late.csv");
    EXPECT_EQ(counters(import_transactions(*db, early, "early.csv")), expect_counters(3, 0, 0, 0));
    EXPECT_EQ(counters(import_transactions(*db, late, "late.csv")), expect_counters(1, 2, 0, 0));
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM transactions"), 4);
}

TEST(ImportEngine, LookalikeRowsOfTwoInstitutionsAreBothKept) {
    TestProfile profile;
    auto db = profile.db();
    const std::vector<std::vector<std::string>> lines = {{"2024-03-05", "Streaming Co", "-15.49"},
                                                         {"2024-03-06", "Book Store", "-12.00"}};
    // Both files hold the same dates, merchants and amounts; only institution and account differ.
    // That is enough for separate identities, and a repeat of either file then finds its own two
    // rows and not those of the other bank.
    const auto ally = parse_bank_csv(lines, "ally", "Ally Checking", "ally.csv");
    const auto bofa = parse_bank_csv(lines, "bank_of_america", "BofA Checking", "bofa.csv");

    EXPECT_EQ(counters(import_transactions(*db, ally, "ally.csv")), expect_counters(2, 0, 0, 0));
    EXPECT_EQ(counters(import_transactions(*db, bofa, "bofa.csv")), expect_counters(2, 0, 0, 0));
    EXPECT_EQ(counters(import_transactions(*db, ally, "ally.csv")), expect_counters(0, 2, 0, 0));
    EXPECT_EQ(counters(import_transactions(*db, bofa, "bofa.csv")), expect_counters(0, 2, 0, 0));
    EXPECT_EQ(count(*db, "SELECT COUNT(DISTINCT account_id) FROM transactions"), 2);
}

TEST(ImportEngine, StatementRowsFromBeforeIdentityKeysAbsorbOneIncomingRowEach) {
    TestProfile profile;
    auto db = profile.db();
    const std::int64_t checking = account_id(*db, "Checking");
    // The seeded ids, such as csv:old1, are not ones the parser would produce for these lines, so
    // a match has to come from the date, merchant, amount and reference of the row.
    const std::int64_t coffee = seed_transaction(*db, "2024-03-01", "Coffee Shop", -450,
                                                 "ally:old.csv", checking, "csv:old1");
    seed_transaction(*db, "2024-03-05", "PAYPAL ORDER 7X9K2M4Q1Z", -2000, "ally:old.csv", checking,
                     "csv:old2");
    seed_transaction(*db, "2024-03-10", "PAYPAL ORDER 5R7T9W2Y4A", -3000, "ally:old.csv", checking,
                     "csv:old3");

    // One stored row can absorb one incoming row. The first coffee takes the stored coffee and the
    // second, left without a partner, goes to review. Exact matches claim before reference
    // matches, whatever the file order: the row of 03-10 takes the stored 03-10 row, so the row of
    // 03-12 ahead of it is imported. With the reference match of 03-07 this gives 1 imported, 3
    // duplicates and 1 review.
    const auto rows = parse_bank_csv({{"2024-03-01", "Coffee Shop", "-4.50"},
                                      {"2024-03-01", "Coffee Shop", "-4.50"},
                                      // the same reference two days later: the same bank row
                                      {"2024-03-07", "PAYPAL ORDER 7X9K2M4Q1Z", "-20.00"},
                                      // a reference match that the exact row below claims
                                      {"2024-03-12", "PAYPAL ORDER 5R7T9W2Y4A", "-30.00"},
                                      {"2024-03-10", "PAYPAL ORDER 5R7T9W2Y4A", "-30.00"}},
                                     "ally", "Checking");
    const auto result = import_transactions(*db, rows, "statement.csv");
    EXPECT_EQ(counters(result), expect_counters(1, 3, 0, 1));

    const auto reviews = pending_reviews(*db);
    ASSERT_EQ(reviews.size(), 1u);
    EXPECT_EQ(reviews[0].text("review_reason"), "account_identity_conflict");
    // The review points at the coffee row that was already claimed, with the full score, since
    // only the count of rows speaks against it.
    EXPECT_EQ(reviews[0].integer("candidate_transaction_id"), coffee);
    EXPECT_EQ(reviews[0].integer("score"), 100);
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM transactions WHERE posted_date = '2024-03-12'"), 1);
}

TEST(ImportEngine, StatementEvidenceNeedsTheSameInstitutionAndAccount) {
    TestProfile profile;
    auto db = profile.db();
    const std::int64_t checking = account_id(*db, "Checking");
    const std::int64_t savings = account_id(*db, "Savings");
    // The first seed shares the account but not the institution, the second the institution but
    // not the account. Each therefore fails one half of the condition.
    seed_transaction(*db, "2024-03-01", "Coffee Shop", -450, "bank_of_america:old.csv", checking,
                     "csv:old1");
    seed_transaction(*db, "2024-03-02", "Book Store", -1200, "ally:old.csv", savings, "csv:old2");

    const auto rows = parse_bank_csv(
        {{"2024-03-01", "Coffee Shop", "-4.50"}, {"2024-03-02", "Book Store", "-12.00"}}, "ally",
        "Checking");
    const auto result = import_transactions(*db, rows, "statement.csv");
    // Another institution's row is a different bank row; the same institution's row on another
    // account is for the owner to decide.
    EXPECT_EQ(counters(result), expect_counters(1, 0, 0, 1));
    EXPECT_EQ(pending_reviews(*db).at(0).text("merchant"), "Book Store");
}

TEST(ImportEngine, HandMadeOrReceiptRowsAreMergedQueuedOrLeftByTheirScore) {
    struct Case {
        const char* provisional_date;
        const char* provisional_merchant;
        const char* outcome;  // matched, review or imported
        int score;
    };
    // The score adds up amount, closeness of date and likeness of merchant. Taking away the 55 in
    // the sums below, the date gives 25 on the same day, 15 at two days, 10 at three and 0 at
    // seven. A score of 90 merges and 70 to 80 waits for the owner, while 65 is too weak and the
    // row is imported as new.
    const Case cases[] = {
        {"2024-03-03", "Trader Joes", "matched", 90},  // 55 + 15 + 20
        {"2024-03-05", "Xyz", "review", 80},           // same day, unrelated merchant
        {"2024-03-03", "Xyz", "review", 70},           // two days, unrelated merchant
        {"2024-03-02", "Xyz", "imported", 0},          // three days: 65, below review
        {"2024-03-12", "Trader Joes", "review", 75},   // seven days: 55 + 0 + 20
        {"2024-03-13", "Trader Joes", "imported", 0},  // outside the window
    };
    for (const auto& c : cases) {
        TestProfile profile;
        auto db = profile.db();
        // The provisional row has no account and the source receipt. Its different external id
        // rules out a plain duplicate, so the score has to decide.
        const std::int64_t provisional =
            seed_transaction(*db, c.provisional_date, c.provisional_merchant, -4210, "receipt",
                             std::nullopt, "receipt:1", "pending");
        const auto result = import_transactions(
            *db, {incoming("csv:bank1", "2024-03-05", "TRADER JOES", -4210)}, "bank.csv");
        // One row is imported per case, so a single counter is set and the order of these tests
        // does not matter.
        const std::string outcome = result.matched    ? "matched"
                                    : result.review   ? "review"
                                    : result.imported ? "imported"
                                                      : "duplicate";
        EXPECT_EQ(outcome, c.outcome)
            << "input: " << c.provisional_date << " " << c.provisional_merchant;
        // A merge does not drop the bank row: it is stored and points to the provisional row
        // through duplicate_of_id. The event is written on the provisional row, which stays the
        // main one.
        if (outcome == "matched") {
            EXPECT_EQ(count(*db,
                            "SELECT duplicate_of_id FROM transactions WHERE external_id = "
                            "'csv:bank1'"),
                      provisional);
            const auto event =
                db->query_one("SELECT * FROM reconciliation_events WHERE action = 'import_merge'");
            ASSERT_TRUE(event);
            EXPECT_EQ(event->integer("transaction_id"), provisional);
            EXPECT_EQ(event->integer("score"), c.score);
            EXPECT_EQ(event->text("details"), "Merged overlapping row from bank.csv");
        }
        if (outcome == "review") {
            const auto review = pending_reviews(*db).at(0);
            // A review that comes from the score alone has an empty reason; named reasons belong
            // to the special cases in other tests.
            EXPECT_EQ(review.text("review_reason"), "") << "input: " << c.provisional_date;
            EXPECT_EQ(review.integer("candidate_transaction_id"), provisional);
            EXPECT_EQ(review.integer("score"), c.score) << "input: " << c.provisional_date;
        }
    }
}

TEST(ImportEngine, TwoEquallyGoodProvisionalRowsGoToTheOwner) {
    TestProfile profile;
    auto db = profile.db();
    // Both rows are one day from the bank row and score 55 + 20 + 20 = 95. Either one alone would
    // be merged, but with a tie there is no ground for choosing, so a single review is queued.
    seed_transaction(*db, "2024-03-04", "Trader Joes", -4210, "manual");
    seed_transaction(*db, "2024-03-06", "Trader Joes", -4210, "manual");
    const auto result = import_transactions(
        *db, {incoming("csv:bank1", "2024-03-05", "TRADER JOES", -4210)}, "bank.csv");
    EXPECT_EQ(counters(result), expect_counters(0, 0, 0, 1));
    EXPECT_EQ(pending_reviews(*db).at(0).integer("score"), 95);
}

TEST(ImportEngine, ProvisionalSearchWithRestoredRowsReadOnceAgreesWithThePlainSearch) {
    TestProfile profile;
    auto db = profile.db();
    seed_transaction(*db, "2024-03-01", "Trader Joes", -4210, "manual");
    seed_transaction(*db, "2024-03-04", "Trader Joe Market", -4210, "receipt", std::nullopt,
                     "receipt:7", "pending");
    seed_transaction(*db, "2024-03-05", "Corner Deli", -4210, "workbook:old.xlsx");
    // The merchant does not filter candidates, it only affects their score, so this unlike name is
    // still among the four.
    seed_transaction(*db, "2024-03-09", "TJ", -4210, "manual");
    seed_transaction(*db, "2024-03-05", "Trader Joes", -4210, "ally:bank.csv");  // not provisional
    seed_transaction(*db, "2024-03-05", "Trader Joes", -4211, "manual");         // other amount
    // By date, merchant and amount this would be the best candidate. The event below marks it as a
    // restored duplicate, which keeps it out, so a pair the owner has separated is not joined
    // again.
    const std::int64_t restored =
        seed_transaction(*db, "2024-03-05", "Trader Joes", -4210, "manual");
    db->execute(
        "INSERT INTO reconciliation_events (transaction_id, action) VALUES (:id, "
        "'duplicate_restored')",
        {{":id", restored}});
    db->commit();

    // The first call is given no restored ids, while the second receives the set already read,
    // which spares a lookup when many rows are searched. Both must give the same candidates in the
    // same order.
    const auto shared = ledger::transaction_candidates(*db, -4210, "2024-03-05", "TRADER JOES",
                                                       true, std::nullopt, 7);
    const auto once =
        ledger::transaction_candidates(*db, -4210, "2024-03-05", "TRADER JOES", true, std::nullopt,
                                       7, ledger::restored_duplicate_ids(*db));
    EXPECT_EQ(once, shared);
    // Guards the comparison above, which two empty lists would also pass.
    EXPECT_EQ(once.size(), 4u) << "the restored row, the bank row and the other amount stay out";
}

TEST(ImportEngine, QueuesDiscoverCreditsAndCorrectedLegacyRowsAtTheirScores) {
    TestProfile profile;
    auto db = profile.db();
    const std::string qfx = testing_support::read_importer_fixture("discover_card.qfx");
    const auto parsed = ledger::parse_file("discover_card.qfx", qfx, "discover", "");
    const auto account = parsed.transactions.at(0).account;
    ASSERT_TRUE(account);
    // The card account is created before the import under the name the parser gives it, so that
    // one legacy row can be placed on it.
    const std::int64_t card = account_id(*db, *account);
    // Two corrected legacy rows for the fuel charge, one for the card credit.
    std::vector<std::int64_t> legacy;
    for (const auto& [date, merchant, amount] :
         std::vector<std::tuple<std::string, std::string, std::int64_t>>{
             {"2024-03-05", "SHELL OIL & GAS", -4210},
             {"2024-03-05", "Shell Oil Gas", -4210},
             {"2024-03-12", "AMAZON MKTP", 1500}}) {
        // The size is read before the new id is added: rows 0 and 2 get no account and row 1 gets
        // the card. The external ids count along as ofx:legacy0 to ofx:legacy2.
        legacy.push_back(seed_transaction(*db, date, merchant, amount, "discover:old.qfx",
                                          legacy.size() == 1 ? std::optional(card) : std::nullopt,
                                          "ofx:legacy" + std::to_string(legacy.size())));
        // This event is what marks a row as a corrected legacy row.
        db->execute(
            "INSERT INTO reconciliation_events (transaction_id, action) VALUES (:id, "
            "'discover_scope_corrected')",
            {{":id", legacy.back()}});
        db->commit();
    }

    const auto result = import_transactions(*db, parsed.transactions, "discover_card.qfx");
    // The file has three rows. The fuel charge fits two legacy rows and the credit fits one, so
    // both wait, and the remaining row is imported.
    EXPECT_EQ(counters(result), expect_counters(1, 0, 0, 2));
    const auto reviews = pending_reviews(*db);
    ASSERT_EQ(reviews.size(), 2u);
    EXPECT_EQ(reviews[0].text("review_reason"), "legacy_identifier_ambiguous");
    // Both fuel rows match on date, amount and a merchant that differs only in case and
    // punctuation. The account breaks the tie, so the second seeded row is expected and not the
    // one with the lower id.
    EXPECT_EQ(reviews[0].integer("candidate_transaction_id"), legacy[1])
        << "the candidate on the row's own account comes first";
    EXPECT_EQ(reviews[0].integer("score"), 100);
    EXPECT_EQ(reviews[1].text("review_reason"), "discover_credit_legacy");
    EXPECT_EQ(reviews[1].integer("candidate_transaction_id"), legacy[2]);
    EXPECT_EQ(reviews[1].integer("score"), 100);
}

TEST(ImportEngine, ADiscoverCreditWithoutLegacyRowWaitsWithoutCandidate) {
    TestProfile profile;
    auto db = profile.db();
    const std::string qfx = testing_support::read_importer_fixture("discover_card.qfx");
    const auto parsed = ledger::parse_file("discover_card.qfx", qfx, "discover", "");
    // The credit is held back even though nothing in the ledger resembles it; the other two rows
    // of the file are imported.
    EXPECT_EQ(counters(import_transactions(*db, parsed.transactions, "discover_card.qfx")),
              expect_counters(2, 0, 0, 1));
    const auto review = pending_reviews(*db).at(0);
    EXPECT_EQ(review.text("review_reason"), "discover_credit");
    // With no candidate the column is null and the score 0, so code that reads the queue has to
    // cope with a review that has nothing to compare.
    EXPECT_TRUE(review["candidate_transaction_id"].is_null());
    EXPECT_EQ(review.integer("score"), 0);
    EXPECT_EQ(review.text("account_name"), *parsed.transactions.at(0).account);
    // Queued again by the next run of the same file: one queue row per identity.
    EXPECT_EQ(counters(import_transactions(*db, parsed.transactions, "discover_card.qfx")),
              expect_counters(0, 3, 0, 0));
}

namespace {

// Takes ID, datetime, type, note, from, to and amount, in that order. The status is fixed to
// Complete, since other statuses can make the parser skip a row. Values are not quoted, so a comma
// inside one would shift the columns.
std::string venmo_csv(const std::vector<std::vector<std::string>>& lines) {
    std::string out = ",ID,Datetime,Type,Status,Note,From,To,Amount (total)\n";
    for (const auto& l : lines) {
        out += "," + l.at(0) + "," + l.at(1) + "," + l.at(2) + ",Complete," + l.at(3) + "," +
               l.at(4) + "," + l.at(5) + "," + l.at(6) + "\n";
    }
    return out;
}

// The payment leaves Venmo and the bank with the same sign, -20.00 on both sides. The transfer
// moves money from Venmo to the bank, so -500.00 here meets +500.00 in the bank lines, and the
// settlement search has to handle both sign rules.
const std::vector<std::vector<std::string>> VENMO_LINES = {
    {"9001", "2024-03-02T10:00:00", "Payment", "Dinner", "Sam Doe", "Alex", "- $20.00"},
    {"9002", "2024-03-09T10:00:00", "Standard Transfer", "", "", "", "- $500.00"},
};

const std::vector<std::vector<std::string>> BANK_LINES = {
    {"2024-03-04", "VENMO DES:PAYMENT ID:XXXXX1", "-20.00"},
    {"2024-03-10", "VENMO DES:CASHOUT ID:XXXXX2", "500.00"},
    {"2024-03-20", "VENMO DES:PAYMENT ID:XXXXX3", "-20.00"},  // nothing within four days
};

}  // namespace

TEST(ImportEngine, VenmoSettlementsOnTheBankSideAreExcludedWhicheverFileComesFirst) {
    // Either side may arrive last, so the search must start from new bank rows as well as from new
    // Venmo rows.
    for (const bool venmo_first : {false, true}) {
        TestProfile profile;
        auto db = profile.db();
        const auto venmo =
            ledger::parse_file("venmo.csv", venmo_csv(VENMO_LINES), "venmo", "").transactions;
        const auto bank = parse_bank_csv(BANK_LINES, "ally", "Checking", "bank.csv");
        // The second round imports both files again in the same order. The event count of 1
        // checked below shows that a settlement already excluded is not recorded twice.
        for (int round = 0; round < 2; ++round) {
            if (venmo_first) import_transactions(*db, venmo, "venmo.csv");
            import_transactions(*db, bank, "bank.csv");
            if (!venmo_first) import_transactions(*db, venmo, "venmo.csv");
        }
        // The events are counted for each bank row, so a missing event or a repeated one shows up
        // on the row it belongs to.
        const auto rows = db->query(R"sql(
            SELECT t.posted_date, t.excluded_from_reports, t.reporting_kind, c.name AS category,
                   (SELECT COUNT(*) FROM reconciliation_events e
                    WHERE e.transaction_id = t.id
                      AND e.action = 'venmo_settlement_excluded') AS events
            FROM transactions t LEFT JOIN categories c ON c.id = t.category_id
            WHERE t.source = 'ally:bank.csv' ORDER BY t.posted_date)sql");
        ASSERT_EQ(rows.size(), 3u);
        for (std::size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(rows[i].integer("excluded_from_reports"), 1)
                << "venmo first: " << venmo_first << ", row " << rows[i].text("posted_date");
            EXPECT_EQ(rows[i].text("reporting_kind"), "transfer");
            EXPECT_EQ(rows[i].text("category"), "Transfers");
            EXPECT_EQ(rows[i].integer("events"), 1) << "venmo first: " << venmo_first;
        }
        // The third line has the same wording and amount as the first, but no Venmo row lies near
        // its date, so it still counts as spending.
        EXPECT_EQ(rows[2].integer("excluded_from_reports"), 0) << "venmo first: " << venmo_first;
        EXPECT_EQ(rows[2].integer("events"), 0);
        const auto details = db->scalar(
            "SELECT details FROM reconciliation_events WHERE action = 'venmo_settlement_excluded' "
            "ORDER BY id LIMIT 1");
        // The details name the Venmo row that explains the exclusion, so the decision can be
        // traced later.
        EXPECT_THAT(details.as_text(), HasSubstr("; native detail transaction "));
    }
}

TEST(ImportEngine, OneVenmoRowExplainsOnlyOneBankRow) {
    TestProfile profile;
    auto db = profile.db();
    import_transactions(
        *db, ledger::parse_file("venmo.csv", venmo_csv({VENMO_LINES[0]}), "venmo", "").transactions,
        "venmo.csv");
    // If both bank rows were excluded, group_concat would return two dates joined by a comma, so
    // the expected single date also proves that one row was left alone.
    import_transactions(*db,
                        parse_bank_csv({{"2024-03-01", "VENMO DES:PAYMENT ID:A", "-20.00"},
                                        {"2024-03-03", "VENMO DES:PAYMENT ID:B", "-20.00"}},
                                       "ally", "Checking", "bank.csv"),
                        "bank.csv");
    // Both are one day away: the earlier bank row takes the Venmo row, the later one stays.
    EXPECT_EQ(db->scalar("SELECT group_concat(posted_date) FROM transactions "
                         "WHERE source = 'ally:bank.csv' AND excluded_from_reports = 1")
                  .as_text(),
              "2024-03-01");
}

namespace {

/// Everything an import writes, as text.
std::string ledger_state(Db& db) {
    // Two snapshots are compared as plain strings, so a changed value, an extra row or a missing
    // row in one of these tables makes them differ.
    std::string out;
    for (const char* table :
         {"transactions", "reconciliation_queue", "reconciliation_events", "import_batches",
          "accounts", "categories", "audit_log", "account_aliases"}) {
        out += std::string("[") + table + "]\n";
        // Sorting by the first column gives a fixed row order, without which equal tables could
        // produce different text.
        for (const auto& row : db.query(std::string("SELECT * FROM ") + table + " ORDER BY 1")) {
            for (const auto& value : row.values()) out += value.as_text() + "|";
            out += "\n";
        }
    }
    return out;
}

}  // namespace

TEST(ImportEngine, AFailureAtAnyWriteLeavesTheLedgerExactlyAsBefore) {
    struct Case {
        const char* table;
        int nth;  // the insert into that table that fails
    };
    // The third transaction insert fails after others have succeeded, so there is real work to
    // undo. The remaining cases put the failure into the later kinds of write.
    const Case cases[] = {{"transactions", 1},
                          {"transactions", 3},
                          {"reconciliation_queue", 1},
                          {"reconciliation_events", 1},
                          {"import_batches", 1}};
    for (const auto& c : cases) {
        TestProfile profile;
        auto db = profile.db();
        seed_transaction(*db, "2024-03-03", "Trader Joes", -4210, "manual");  // will be merged
        import_transactions(*db, parse_bank_csv(MARCH, "ally", "Checking"), "first.csv");
        // The trigger looks at the total after an insert, so the rows already present are added to
        // nth. With the seed and the four March rows there are 5 transactions; for nth 3 the
        // trigger fires when the count reaches 8.
        const std::int64_t before_rows = count(*db, std::string("SELECT COUNT(*) FROM ") + c.table);
        // In SQLite, RAISE(ABORT) undoes just the failing statement and leaves the transaction
        // open. The rows written before it go away only if the import rolls back itself.
        db->execute_script(std::string("CREATE TRIGGER fail_nth AFTER INSERT ON ") + c.table +
                           " WHEN (SELECT COUNT(*) FROM " + c.table +
                           ") >= " + std::to_string(before_rows + c.nth) +
                           " BEGIN SELECT RAISE(ABORT, 'injected failure'); END;");
        // Taken before the caller's insert, so the later comparison also shows that the account
        // "Caller work" is gone.
        const std::string before = ledger_state(*db);

        // The caller's own open work goes too.
        db->execute("INSERT INTO accounts (name) VALUES ('Caller work')");
        // The first row merges with the seeded Trader Joes row, two days apart, and so writes an
        // event. The other three are new transactions.
        const auto rows = parse_bank_csv({{"2024-03-05", "TRADER JOES", "-42.10"},
                                          {"2024-03-06", "Book Store", "-12.00"},
                                          {"2024-03-07", "Gas Stop", "-40.00"},
                                          {"2024-03-08", "Deli", "-9.00"}},
                                         "ally", "Savings", "second.csv");
        auto with_conflict = rows;
        // The same grocery row already stands on Checking under the same institution. On a
        // different account it becomes an identity conflict, which gives the queue case an insert
        // to fail on.
        with_conflict.push_back(parse_bank_csv(MARCH, "ally", "Other").at(2));  // twin elsewhere
        try {
            // Even with commit set to false a failure ends the whole transaction; the caller
            // cannot keep its half of the work.
            import_transactions(*db, with_conflict, "second.csv", /*commit=*/false);
            ADD_FAILURE() << "no failure injected: " << c.table << " #" << c.nth;
        } catch (const DbError& e) {
            EXPECT_THAT(e.what(), HasSubstr("injected failure")) << "input: " << c.table;
        }
        // An open transaction here would let the caller's next commit save a partial import.
        EXPECT_FALSE(db->in_transaction()) << "input: " << c.table << " #" << c.nth;
        EXPECT_EQ(ledger_state(*db), before) << "input: " << c.table << " #" << c.nth;
    }
}

TEST(ImportEngine, WithoutCommitTheCallerDecides) {
    TestProfile profile;
    auto db = profile.db();
    // A second connection to the same profile sees only committed data, so it tells open work from
    // saved work: 0 rows before the commit and 4 after.
    auto other = profile.db();
    const auto result =
        import_transactions(*db, parse_bank_csv(MARCH, "ally", "Checking"), "a.csv", false);
    EXPECT_TRUE(db->in_transaction());
    EXPECT_EQ(count(*other, "SELECT COUNT(*) FROM transactions"), 0);
    db->commit();
    EXPECT_EQ(count(*other, "SELECT COUNT(*) FROM transactions"), 4);

    // A run without rows still leaves its batch.
    const auto empty = import_transactions(*db, {}, "empty.csv");
    ASSERT_TRUE(empty.batch_id);
    EXPECT_EQ(count(*other, "SELECT COUNT(*) FROM import_batches WHERE filename = 'empty.csv'"), 1);
    EXPECT_NE(result.batch_id, empty.batch_id);
}

TEST(ImportEngine, RowsKeepTheirSourceFieldsAndWorkbookProvenance) {
    TestProfile profile;
    auto db = profile.db();
    // One row comes from the workbook and the other from a bank download. They go through the same
    // call, so the provenance mark has to be set for each row and not for the run.
    auto row = incoming("legacy:2024-03:expense:4", "2024-03-04", "Farmers Market", -1800,
                        "workbook:expenses.xlsx", "Legacy workbook");
    row.category = "Supermarket";  // an alias of Groceries
    row.notes = "eggs";
    row.status = "pending";
    auto transfer = incoming("ofx:abc", "2024-03-05", "Online Transfer", -5000, "ally:x.qfx");
    transfer.excluded_from_reports = true;
    transfer.reporting_kind = "transfer";
    import_transactions(*db, {row, transfer}, "mixed");

    // Sorting by id returns the rows in the order they were handed in, which the indexes below
    // rely on. The left joins keep a row that has no category or no account.
    const auto stored = db->query(R"sql(
        SELECT t.*, c.name AS category, a.name AS account FROM transactions t
        LEFT JOIN categories c ON c.id = t.category_id LEFT JOIN accounts a ON a.id = t.account_id
        ORDER BY t.id)sql");
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].text("external_id"), "legacy:2024-03:expense:4");
    EXPECT_EQ(stored[0].text("category"), "Groceries");
    EXPECT_EQ(stored[0].text("account"), "Legacy workbook");
    EXPECT_EQ(stored[0].text("notes"), "eggs");
    EXPECT_EQ(stored[0].text("status"), "pending");
    // The mark is 1 for the workbook row with its legacy id and 0 for the bank row.
    EXPECT_EQ(stored[0].integer("legacy_item_provenance"), 1);
    EXPECT_EQ(stored[1].integer("legacy_item_provenance"), 0);
    EXPECT_EQ(stored[1].integer("excluded_from_reports"), 1);
    EXPECT_EQ(stored[1].text("reporting_kind"), "transfer");
}

TEST(ImportEngine, RowsWithoutACategoryTakeTheOneTheHistorySuggests) {
    TestProfile profile;
    auto db = profile.db();
    // The history lies in January with amounts from -500 to -504. It is too far away in date and
    // amount to match the March rows, so it serves the category suggestion alone.
    for (int i = 0; i < 5; ++i) {
        const std::int64_t id = seed_transaction(*db, "2024-01-0" + std::to_string(i + 1),
                                                 "Joe Coffee", -500 - i, "manual");
        db->execute(
            "UPDATE transactions SET category_id = (SELECT id FROM categories WHERE name "
            "= 'Eating Out') WHERE id = :id",
            {{":id", id}});
        db->commit();
    }
    // This row has the institution, date, merchant and amount of the incoming csv:d, but stands on
    // Savings, so csv:d becomes an identity conflict and goes to review.
    const std::int64_t elsewhere = account_id(*db, "Savings");
    seed_transaction(*db, "2024-03-06", "JOE COFFEE", -700, "ally:old.csv", elsewhere, "csv:old");
    // Asked before the import and with the values of csv:a, so the event can be compared with the
    // exact score, method and evidence count. Asked afterwards, the new rows would be part of the
    // history.
    const auto learned = ledger::LearnedCategorizer::from_connection(*db).suggest(
        "2024-03-05", "JOE COFFEE #7", -550);
    ASSERT_TRUE(learned);
    ASSERT_EQ(learned->category_name, "Eating Out");

    auto own = incoming("csv:b", "2024-03-05", "JOE COFFEE #8", -560);
    // A category that comes with the row wins over the suggestion, and no learned event is written
    // for it.
    own.category = "Gas";
    auto waiting = incoming("simplefin:c", "2024-03-05", "JOE COFFEE", -570, "simplefin:x");
    // A reason set by the caller sends the row to the queue. Together with csv:d this makes the
    // two reviews, while csv:a and csv:b are imported.
    waiting.review_reason = "simplefin_overlap_ambiguous";
    const auto result =
        import_transactions(*db,
                            {incoming("csv:a", "2024-03-05", "JOE COFFEE #7", -550), own, waiting,
                             incoming("csv:d", "2024-03-06", "JOE COFFEE", -700)},
                            "mixed.csv");
    EXPECT_EQ(counters(result), expect_counters(2, 0, 0, 2));

    const auto category_of = [&](const char* external_id) {
        return db
            ->scalar(
                "SELECT c.name FROM transactions t JOIN categories c ON c.id = "
                "t.category_id WHERE t.external_id = :id",
                {{":id", external_id}})
            .as_text();
    };
    EXPECT_EQ(category_of("csv:a"), "Eating Out");
    EXPECT_EQ(category_of("csv:b"), "Gas");
    const auto events = db->query(
        "SELECT t.external_id, e.score, e.details FROM reconciliation_events e JOIN transactions t "
        "ON t.id = e.transaction_id WHERE e.action = 'category_learned'");
    // The single event belongs to csv:a, the one stored row whose category came from history.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].text("external_id"), "csv:a");
    EXPECT_EQ(events[0].integer("score"), learned->score);
    EXPECT_EQ(
        events[0].text("details"),
        learned->method + "; " + std::to_string(learned->evidence_count) + " historical rows");
    // A caller's review keeps only the row's own category; other reviews carry the suggestion.
    const auto reviews = pending_reviews(*db);
    ASSERT_EQ(reviews.size(), 2u);
    EXPECT_TRUE(reviews[0]["category_name"].is_null());
    EXPECT_EQ(reviews[1].text("review_reason"), "account_identity_conflict");
    EXPECT_EQ(reviews[1].text("category_name"), "Eating Out");
}

TEST(ImportEngine, AccountLabelsResolveThroughAliasesThenByName) {
    TestProfile profile;
    auto db = profile.db();
    const std::int64_t joint = account_id(*db, "Joint Checking");
    const std::int64_t closed = account_id(*db, "Old Card");
    db->execute("UPDATE accounts SET active = 0 WHERE id = :id", {{":id", closed}});
    // The alias is tied to the institution key ally, and the lookup below trims the label and
    // ignores case before it compares.
    db->execute(
        "INSERT INTO account_aliases (institution_key, alias_name, account_id) "
        "VALUES ('ally', 'ALLY 1234', :id)",
        {{":id", joint}});
    db->commit();

    using ledger::account_for_import;
    // A missing label and one made of blanks both mean that the row has no account; neither turns
    // into an account with an empty name.
    EXPECT_EQ(account_for_import(*db, std::nullopt, "ally"), std::nullopt);
    EXPECT_EQ(account_for_import(*db, std::string("   "), "ally"), std::nullopt);
    EXPECT_EQ(account_for_import(*db, std::string(" ally 1234 "), "ally"), joint);
    // There is no alias for discover, so the label is compared with the account names, again
    // without regard to case.
    EXPECT_EQ(account_for_import(*db, std::string("joint checking"), "discover"), joint);
    // A closed account is still found by name, so no second account of that name is needed.
    // Finding it does not reopen it, as the next check shows.
    EXPECT_EQ(account_for_import(*db, std::string("old card"), "discover"), closed);
    EXPECT_EQ(count(*db, "SELECT active FROM accounts WHERE id = :id", {{":id", closed}}), 0);
    // An unknown label creates an account, stored under the trimmed name.
    const auto created = account_for_import(*db, std::string(" New Savings "), "ally");
    ASSERT_TRUE(created);
    EXPECT_EQ(db->scalar("SELECT name FROM accounts WHERE id = :id", {{":id", *created}}).as_text(),
              "New Savings");

    // Category names resolve through aliases first: Restaurant returns the existing Eating Out and
    // adds no category.
    EXPECT_EQ(ledger::get_or_create(*db, "categories", "Restaurant"),
              db->scalar("SELECT id FROM categories WHERE name = 'Eating Out'").opt_int());
    try {
        // SQL cannot take a table name as a bound parameter, so the name is checked against the
        // tables that are allowed and others are refused with an exception.
        ledger::get_or_create(*db, "transactions", "x");
        ADD_FAILURE() << "accepted the transactions table";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Unexpected reference table");
    }
}

TEST(ImportEngine, EarlierRowsOfTheSameFileAndFarAwayIdentitiesAreSeen) {
    TestProfile profile;
    auto db = profile.db();
    // Stored years before the file's dates: found by its identity all the same.
    seed_transaction(*db, "2019-01-01", "CITY WATER", -3000, "ally:old.csv", std::nullopt,
                     "ofx:ally:W1");

    // Enough rows ahead of them that several full groups of rows are written first.
    std::vector<ledger::IncomingTransaction> rows;
    // The amounts run from -100 to -249, all different and far from -3000 and -4210, so the
    // fillers match neither each other nor the rows that follow.
    for (int i = 0; i < 150; ++i) {
        rows.push_back(incoming("csv:filler-" + std::to_string(i), "2024-02-01",
                                "Shop " + std::to_string(i), -100 - i));
    }
    // A workbook row counts as provisional. The bank row after it is one day later with the same
    // merchant and amount, which gives 55 + 20 + 20 = 95, enough to merge.
    rows.push_back(
        incoming("legacy:Sheet1:out:1", "2024-03-04", "Corner Deli", -4210, "workbook:b.xlsx"));
    rows.push_back(incoming("csv:bank-1", "2024-03-05", "CORNER DELI", -4210));
    // The date is five years from the stored row and outside any search by date, so the external
    // id has to be looked up on its own.
    rows.push_back(incoming("ofx:ally:W1", "2024-03-05", "CITY WATER", -3000));
    const auto result = import_transactions(*db, rows, "mixed.csv");

    // The bank row is the workbook row's copy, inserted moments before in the same run.
    EXPECT_EQ(counters(result), expect_counters(151, 1, 1, 0));
    const auto merged =
        db->query_one("SELECT duplicate_of_id FROM transactions WHERE external_id = 'csv:bank-1'");
    ASSERT_TRUE(merged.has_value());
    EXPECT_EQ((*merged)["duplicate_of_id"].opt_int(),
              db->scalar("SELECT id FROM transactions WHERE source = 'workbook:b.xlsx'").as_int());
}
