/*
 * Checks how stored transactions are ranked as matches for an amount, a date and a merchant, and
 * when the top match is good enough to accept. The database tests insert rows, run
 * `transaction_candidates` over the same connection and compare ids, scores and day distances. The
 * ranked list then goes to `confident_match` and `candidate_needs_review`, which take only that
 * list. The expected scores add up as 55 for a row in the window, up to 25 for the date and up to
 * 20 for merchant similarity. `canonical_transaction_id` is checked apart from scoring, on links
 * between duplicate rows.
 */
#include "ledger/matching/matching.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

using namespace quorvanta;
using namespace quorvanta::ledger;

namespace {

// Rows and searches share this amount unless a test passes another, so the amount filter lets the
// rows through. It must stay non-zero, or the table's CHECK rejects the inserts.
constexpr std::int64_t AMOUNT = -4250;

// GoogleTest builds a new fixture object for every test, so each one starts with empty tables and
// no rows carry over.
class MatchingCandidates : public ::testing::Test {
protected:
    void SetUp() override {
        db_ = Db::open(dir_.path() / "finance.db");
        db_->execute_script(R"sql(
            CREATE TABLE transactions (
                id INTEGER PRIMARY KEY,
                external_id TEXT UNIQUE,
                posted_date TEXT NOT NULL,
                merchant TEXT NOT NULL,
                amount_cents INTEGER NOT NULL CHECK (amount_cents <> 0),
                source TEXT NOT NULL DEFAULT 'manual',
                duplicate_of_id INTEGER REFERENCES transactions(id) ON DELETE SET NULL);
            CREATE TABLE reconciliation_events (
                id INTEGER PRIMARY KEY,
                transaction_id INTEGER REFERENCES transactions(id) ON DELETE SET NULL,
                receipt_id INTEGER,
                action TEXT NOT NULL,
                score INTEGER,
                details TEXT NOT NULL DEFAULT '');
        )sql");
    }

    // Inserts one row and returns its id. The defaults describe a plain hand-entered row, so a
    // test spells out only what it is about. Many rows can leave `external_id` unset, because
    // SQLite lets a UNIQUE column hold any number of NULLs.
    std::int64_t add(const std::string& date, const std::string& merchant,
                     std::int64_t amount_cents = AMOUNT, const std::string& source = "manual",
                     std::optional<std::string> external_id = std::nullopt,
                     std::optional<std::int64_t> duplicate_of_id = std::nullopt) {
        db_->execute(R"sql(
            INSERT INTO transactions
                (external_id, posted_date, merchant, amount_cents, source, duplicate_of_id)
            VALUES (:external_id, :date, :merchant, :amount, :source, :duplicate_of_id))sql",
                     {{":external_id", external_id},
                      {":date", date},
                      {":merchant", merchant},
                      {":amount", amount_cents},
                      {":source", source},
                      {":duplicate_of_id", duplicate_of_id}});
        // `id` is an INTEGER PRIMARY KEY and therefore SQLite's rowid, so this is the new row's
        // id. It has to be read before the next insert on the connection.
        return db_->last_insert_rowid();
    }

    // Keeps the order of the candidates, so comparing the result with a list of ids checks the
    // ranking as well as the membership.
    std::vector<std::int64_t> ids(const std::vector<MatchCandidate>& candidates) {
        std::vector<std::int64_t> out;
        for (const auto& c : candidates) out.push_back(c.transaction_id);
        return out;
    }

    // Members are destroyed in reverse order, so declaring the directory first means the database
    // is released before the directory object goes away.
    TempDir dir_;
    std::unique_ptr<Db> db_;
};

}  // namespace

TEST_F(MatchingCandidates, ScoresLoseFivePointsADayUntilNoDatePointsAreLeft) {
    // Offsets from the 15th, listed in the order the search should return them. Five days before
    // and six days after both score 75, since the date points have run out, and the 10th comes
    // ahead of the 21st because ties go by date. Offsets must keep the day at two digits, as the
    // date text is built without padding.
    const std::int64_t days[] = {0, -1, 2, -3, 4, -5, 6};
    const int expected_scores[] = {100, 95, 90, 85, 80, 75, 75};
    std::vector<std::int64_t> row_ids;
    for (const auto offset : days) {
        row_ids.push_back(add("2024-06-" + std::to_string(15 + offset), "Kwik Trip"));
    }
    add("2024-06-08", "Kwik Trip");              // a day outside the window
    add("2024-06-15", "Kwik Trip", AMOUNT - 1);  // another amount
    // Ends the transaction the inserts may have opened, so that the last check of this test can
    // only catch one opened by the search.
    db_->commit();

    // The last three arguments are the provisional-only switch, the row to leave out and the
    // window in days. The window is widened to 6 here so that distances past the last date point
    // are still returned.
    const auto found = transaction_candidates(*db_, AMOUNT, "2024-06-15", "KWIK TRIP #123", false,
                                              std::nullopt, 6);
    // An ASSERT, because the loop below indexes `row_ids` and `expected_scores` by the position in
    // `found`.
    ASSERT_EQ(found.size(), 7u);
    for (std::size_t i = 0; i < found.size(); ++i) {
        EXPECT_EQ(found[i].transaction_id, row_ids[i]) << "place " << i;
        EXPECT_EQ(found[i].score, expected_scores[i]) << "place " << i;
        EXPECT_EQ(found[i].day_difference, std::abs(days[i])) << "place " << i;
        EXPECT_DOUBLE_EQ(found[i].merchant_similarity, 1.0) << "place " << i;
    }
    EXPECT_FALSE(db_->in_transaction()) << "reading must not open a transaction";
}

TEST_F(MatchingCandidates, SimilarityPointsRoundHalvesToTheEvenNeighbour) {
    struct Case {
        const char* searched;
        const char* stored;
        int score;
    };
    // Rows are posted on the searched day, so the date and base points make 80 and the rest of
    // each score is the rounded similarity points. A tie such as 12.5 or 17.5 goes to the even
    // number, where rounding halves up would give 13 for the first.
    const Case cases[] = {
        {"Costco Gas", "COSTCO WHSE #0123", 95},  // 20 x 0.762 = 15.2
        {"gas fresh", "fssresh", 92},             // 20 x 0.625 = 12.5 goes down to 12
        {"shop deli", "shpdeli", 98},             // 20 x 0.875 = 17.5 goes up to 18
        {"Kwik Trip", "#1234", 80},               // no key: no similarity points
    };
    for (const auto& [searched, stored, score] : cases) {
        const auto id = add("2024-06-15", stored);
        const auto found = transaction_candidates(*db_, AMOUNT, "2024-06-15", searched);
        ASSERT_EQ(found.size(), 1u) << "input: " << searched;
        EXPECT_EQ(found[0].transaction_id, id) << "input: " << searched;
        EXPECT_EQ(found[0].score, score) << "input: " << searched;
        // Empties the table so that the next case finds its own row alone; amount and date are the
        // same throughout and would otherwise bring back earlier rows.
        db_->execute("DELETE FROM transactions");
    }
}

// The 13th and the 17th are both two days away and score 90. The row of the 17th is inserted first
// and has the lowest id, so its last place shows that date is compared before id. The two rows of
// the 13th then fall back to id order.
TEST_F(MatchingCandidates, EqualScoresKeepDateThenIdOrder) {
    const auto later = add("2024-06-17", "Kwik Trip");
    const auto earlier_b = add("2024-06-13", "Kwik Trip");
    const auto earlier_a = add("2024-06-13", "Kwik Trip");
    const auto best = add("2024-06-15", "Kwik Trip");
    const auto found = transaction_candidates(*db_, AMOUNT, "2024-06-15", "Kwik Trip");
    EXPECT_EQ(ids(found), (std::vector<std::int64_t>{best, earlier_b, earlier_a, later}));
}

// With no window argument the search reaches four days either way. February 2024 has 29 days, so
// the 26th is exactly four days before 1 March and the 25th is five. On the other side 5 March is
// in and 6 March is out.
TEST_F(MatchingCandidates, WindowCountsCalendarDaysAcrossMonthsAndLeapDays) {
    const auto four_before = add("2024-02-26", "Kwik Trip");
    add("2024-02-25", "Kwik Trip");
    const auto four_after = add("2024-03-05", "Kwik Trip");
    add("2024-03-06", "Kwik Trip");
    const auto found = transaction_candidates(*db_, AMOUNT, "2024-03-01", "Kwik Trip");
    EXPECT_EQ(ids(found), (std::vector<std::int64_t>{four_before, four_after}));
    EXPECT_EQ(found[0].day_difference, 4);

    // The spring rows stay in the table but are months outside this window, so only the new row
    // can be found.
    const auto new_year = add("2024-12-30", "Kwik Trip");
    const auto across = transaction_candidates(*db_, AMOUNT, "2025-01-02", "Kwik Trip");
    EXPECT_EQ(ids(across), (std::vector<std::int64_t>{new_year}));
    EXPECT_EQ(across[0].day_difference, 3);
}

// Four rows alike in date, merchant and amount, so whatever is left out is left out for its links,
// its events or the excluded id, not for its score.
TEST_F(MatchingCandidates, NeverOffersSoftDuplicatesRestoredRowsOrTheExcludedRow) {
    const auto counted = add("2024-06-15", "Kwik Trip");
    add("2024-06-15", "Kwik Trip", AMOUNT, "manual", std::nullopt, counted);  // soft duplicate
    const auto restored = add("2024-06-15", "Kwik Trip");
    db_->execute(R"sql(
        INSERT INTO reconciliation_events (transaction_id, action)
        VALUES (:id, 'duplicate_restored'))sql",
                 {{":id", restored}});
    // Having an event is not enough to hide a row: this one has a different action and must still
    // be offered.
    const auto other_event = add("2024-06-15", "Kwik Trip");
    db_->execute(R"sql(
        INSERT INTO reconciliation_events (transaction_id, action)
        VALUES (:id, 'duplicate_linked'))sql",
                 {{":id", other_event}});

    EXPECT_EQ(ids(transaction_candidates(*db_, AMOUNT, "2024-06-15", "Kwik Trip")),
              (std::vector<std::int64_t>{counted, other_event}));
    // Leaving out the counted row does not bring its soft duplicate forward in its place.
    EXPECT_EQ(ids(transaction_candidates(*db_, AMOUNT, "2024-06-15", "Kwik Trip", false, counted)),
              (std::vector<std::int64_t>{other_event}));
}

TEST_F(MatchingCandidates, ProvisionalOnlyKeepsHandReceiptAndWorkbookRows) {
    struct Row {
        const char* source;
        std::optional<std::string> external_id;
        bool provisional;
    };
    // A row qualifies by its source or by its external id. `manual` must match as a whole, since
    // `manual-import` fails, while `workbook:` is a prefix. The `csv:bank.csv` row gets in through
    // its `receipt:` external id, although its source alone would not show it as provisional.
    const Row rows[] = {
        {"manual", std::nullopt, true},
        {"receipt", std::nullopt, true},
        {"workbook:budget.xlsx", "legacy:Sheet1:out:4", true},
        {"csv:bank.csv", "receipt:12", true},
        {"Workbook:budget.xlsx", std::nullopt, false},  // prefixes are case-sensitive
        {"manual-import", std::nullopt, false},
        {"chase:statement.csv", "csv:0123abcd", false},
        {"simplefin", "simplefin:ACT-1:TX-9", false},
    };
    std::vector<std::int64_t> all;
    std::vector<std::int64_t> provisional;
    for (const auto& row : rows) {
        const auto id = add("2024-06-15", "Kwik Trip", AMOUNT, row.source, row.external_id);
        all.push_back(id);
        if (row.provisional) provisional.push_back(id);
    }
    // The rows tie on score and date, so both lists come back in id order, which is the order in
    // which the loop filled them.
    EXPECT_EQ(ids(transaction_candidates(*db_, AMOUNT, "2024-06-15", "Kwik Trip", true)),
              provisional);
    EXPECT_EQ(ids(transaction_candidates(*db_, AMOUNT, "2024-06-15", "Kwik Trip")), all);
}

// The table is empty here, so the exception has to come from checking the argument and not from
// comparing it with a row. The inputs cover days that do not exist, missing zero padding, a
// trailing time, another field order, month 13 and year 0.
TEST_F(MatchingCandidates, RefusesADateThatIsNotYearMonthDay) {
    for (const char* date : {"", "2024-02-30", "2023-02-29", "2024-6-15", "2024-06-15T00:00",
                             "15/06/2024", "0000-01-01", "2024-13-01"}) {
        EXPECT_THROW(transaction_candidates(*db_, AMOUNT, date, "Kwik Trip"), std::invalid_argument)
            << "input: " << date;
    }
    EXPECT_NO_THROW(transaction_candidates(*db_, AMOUNT, "2024-02-29", "Kwik Trip"));
}

// Candidates are written by hand as id, score, similarity and day distance, with no database. The
// values need not be ones the search could produce: a score of 95 at four days is there to break
// the distance rule alone.
TEST(MatchingDecisions, ConfidentMatchNeedsScoreSimilarityClosenessAndALead) {
    struct Case {
        const char* what;
        std::vector<MatchCandidate> candidates;
        bool confident;
        bool needs_review;
    };
    // Acceptance needs a score of at least 82, similarity of at least 0.86, at most 3 days and a
    // lead of at least 8 over the runner-up. Review depends on the top score reaching 70, so an
    // accepted match reports true for review as well; the two answers do not exclude each other.
    const Case cases[] = {
        {"empty list", {}, false, false},
        {"perfect single", {{1, 100, 1.0, 0}}, true, true},
        {"at every threshold", {{1, 82, 0.86, 3}}, true, true},
        {"lead of exactly 8", {{1, 82, 0.86, 3}, {2, 74, 0.5, 1}}, true, true},
        {"lead of 7", {{1, 82, 0.86, 3}, {2, 75, 0.5, 1}}, false, true},
        {"90 against 83", {{1, 90, 1.0, 2}, {2, 83, 0.9, 3}}, false, true},
        {"score 81", {{1, 81, 1.0, 3}}, false, true},
        {"similarity 0.85", {{1, 97, 0.85, 0}}, false, true},
        {"four days away", {{1, 95, 1.0, 4}}, false, true},
        {"score 70", {{1, 70, 0.0, 3}}, false, true},
        {"score 69", {{1, 69, 0.4, 3}}, false, false},
    };
    for (const auto& c : cases) {
        const auto match = confident_match(c.candidates);
        EXPECT_EQ(match.has_value(), c.confident) << "case: " << c.what;
        if (match) {
            EXPECT_EQ(*match, c.candidates.front()) << "case: " << c.what;
        }
        EXPECT_EQ(candidate_needs_review(c.candidates), c.needs_review) << "case: " << c.what;
    }
}

// Runs search and decision together at the lowest accepted score. Ten matching characters out of
// 10 + 13 give 20/23 = 0.8696, and 20 times that is 17.39, rounded to 17. Three days leave 10 date
// points, so the total is 55 + 10 + 17 = 82.
TEST_F(MatchingCandidates, ThreeDaysApartAtSimilarityAboveThresholdIsConfidentAlone) {
    const auto id = add("2024-06-12", "jommoes fresh");  // similarity 0.8696 with "joes fresh"
    const auto found = transaction_candidates(*db_, AMOUNT, "2024-06-15", "joes fresh");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].score, 55 + 10 + 17);
    ASSERT_TRUE(confident_match(found));
    EXPECT_EQ(confident_match(found)->transaction_id, id);

    // Four days away leaves 5 date points, so this row scores 55 + 5 + 20 = 80. The first row
    // stays on top with 82, but a lead of 2 is too small to accept it.
    add("2024-06-19", "Joes Fresh");  // runner-up of 80, within 7 points
    const auto crowded = transaction_candidates(*db_, AMOUNT, "2024-06-15", "joes fresh");
    EXPECT_EQ(crowded.front().transaction_id, id);
    EXPECT_FALSE(confident_match(crowded));
    EXPECT_TRUE(candidate_needs_review(crowded));
}

TEST_F(MatchingCandidates, CanonicalIdFollowsTheDuplicateChain) {
    db_->execute_script("PRAGMA foreign_keys = OFF");  // lets a link point at a missing row
    // Sets ids explicitly, which `add` cannot do, so that links can point forward to rows inserted
    // later or to none.
    const auto insert = [&](std::int64_t id, std::optional<std::int64_t> duplicate_of) {
        db_->execute(R"sql(
            INSERT INTO transactions (id, posted_date, merchant, amount_cents, duplicate_of_id)
            VALUES (:id, '2024-06-15', 'Kwik Trip', -1, :duplicate_of))sql",
                     {{":id", id}, {":duplicate_of", duplicate_of}});
    };
    insert(1, std::nullopt);
    insert(3, 1);
    insert(5, 3);
    insert(10, 11);
    insert(11, 12);
    insert(12, 10);  // 10 -> 11 -> 12 -> 10
    insert(20, 99);  // 99 does not exist
    struct Case {
        std::int64_t start;
        std::int64_t expected;
    };
    // A chain ends at the row without a link: 5 -> 3 -> 1. Inside a loop the answer is the id the
    // walk started from, so 10 and 11 give different results. A link to a missing row yields that
    // missing id, and an unknown start such as 42 comes back unchanged.
    const Case cases[] = {{5, 1}, {3, 1}, {1, 1}, {10, 10}, {11, 11}, {20, 99}, {42, 42}};
    for (const auto& [start, expected] : cases) {
        EXPECT_EQ(canonical_transaction_id(*db_, start), expected) << "input: " << start;
    }
}
