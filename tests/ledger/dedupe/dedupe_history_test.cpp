// Imported rows against curated history: one-to-one repeats, composites and splits.

#include <gtest/gtest.h>

#include "ledger/dedupe/dedupe.hpp"
#include "ledger/dedupe/dedupe_fixture.hpp"
#include "ledger/matching/matching.hpp"

using namespace quorvanta;
using namespace quorvanta::ledger;
using namespace quorvanta::dedupe_test;

namespace {

// The workbook prefix makes a row curated, as the source "manual" does; rows from a bank file
// count as imported.
constexpr const char* WORKBOOK = "workbook:budget.xlsx";

class DedupeHistoricalOverlaps : public DedupeFixture {
protected:
    /// Score of the one link between a curated and an imported row, or -1 when none is made.
    int link_score(const Tx& curated, const Tx& imported) {
        // Empties the ledger so that a loop can call this again and again within one test. Events
        // go first because they refer to transactions by id.
        db_->execute("DELETE FROM reconciliation_events");
        db_->execute("DELETE FROM transactions");
        const std::int64_t kept = add(curated);
        const std::int64_t repeat = add(imported);
        const DedupeResult result = deduplicate_ledger(*db_);
        // Tells a refused match apart from a low score, since a real score is not negative.
        if (result.removed() == 0) return -1;
        EXPECT_EQ(result, counts(0, 1, 0));
        EXPECT_EQ(link_of(repeat), kept);
        EXPECT_EQ(link_of(kept), std::nullopt);
        const auto merges = events("historical_import_merge");
        // A value that no case expects, so a missing or extra event fails the caller's comparison.
        // It also keeps merges[0] below from reading an empty vector.
        if (merges.size() != 1) return -2;
        // The event belongs to the row that is kept; the linked row appears only in the text.
        EXPECT_EQ(merges[0].transaction_id, kept);
        EXPECT_EQ(merges[0].details, linked(repeat, kept));
        return static_cast<int>(merges[0].score);
    }
};

// Adds nothing to the fixture; it gives the composite and split tests a suite name of their own.
class DedupeSplitOverlaps : public DedupeFixture {};

}  // namespace

TEST_F(DedupeHistoricalOverlaps, AWorkbookPayrollAndItsBankRowLinkWithTheCappedScore) {
    const std::int64_t income = category("Income");
    // 86 + 1 + 8 + 3 (exact merchant) + 3 (payroll) = 101, capped at 100.
    EXPECT_EQ(
        link_score(
            Tx("2024-01-15", "ACME PAYROLL", 250000).with_source(WORKBOOK).with_category(income),
            Tx("2024-01-17", "ACME PAYROLL", 250000).with_account(checking_).with_category(income)),
        100);
}

// A link scores 86, plus one point for each day under three, plus eight times the similarity, plus
// 3 for an exact merchant and 3 for a mortgage or payroll context. The sum is rounded half to even
// and capped at 100. An exact merchant three days apart gives 86 + 0 + 8 + 3 = 97, on the same day
// 86 + 3 + 8 + 3 = 100. Beyond three days, or with unequal signed amounts, there is no link
// however well the names agree.
TEST_F(DedupeHistoricalOverlaps, ScoresFollowDaysSimilarityAndContext) {
    const std::int64_t housing = category("Housing");
    const std::int64_t income = category("Income");
    struct Case {
        const char* what;
        std::string curated_merchant;
        std::string imported_merchant;
        std::string imported_date;  // the curated row is dated 2024-02-10
        std::int64_t curated_cents;
        std::int64_t imported_cents;
        std::optional<std::int64_t> category;
        int score;  // -1: no link
        // Defaulted so that just the cases about notes have to spell them out.
        std::string curated_notes = {};
        std::string imported_notes = {};
    };
    // A contained key is not an exact merchant: "bakes" within "bakes shop" earns the full 8 for
    // similarity but not the extra 3, hence 89 + 8 = 97.
    const Case cases[] = {
        {"exact merchant, same day", "Lindqvist", "LINDQVIST", "2024-02-10", -4200, -4200, {}, 100},
        {"exact merchant, three days after",
         "Lindqvist",
         "LINDQVIST",
         "2024-02-13",
         -4200,
         -4200,
         {},
         97},
        {"exact merchant, three days before",
         "Lindqvist",
         "LINDQVIST",
         "2024-02-07",
         -4200,
         -4200,
         {},
         97},
        {"four days apart", "Lindqvist", "LINDQVIST", "2024-02-14", -4200, -4200, {}, -1},
        {"one cent apart", "Lindqvist", "LINDQVIST", "2024-02-10", -4200, -4201, {}, -1},
        {"opposite sign", "Lindqvist", "LINDQVIST", "2024-02-10", -4200, 4200, {}, -1},
        // 16/18 = 0.889: strong; 89 + 7.11 rounds to 96.
        {"strong merchant", "Lindqvist", "LINDQVISK", "2024-02-10", -4200, -4200, {}, 96},
        // 12/14 = 0.857 is just below 0.86.
        {"similarity just below", "Bakerly", "BAKERLX", "2024-02-10", -4200, -4200, {}, -1},
        // Containment scores 1.0, but the shorter key needs five letters to be strong.
        {"five-letter key", "Bakes", "BAKES SHOP", "2024-02-10", -4200, -4200, {}, 97},
        {"four-letter key", "Bake", "BAKE SHOP", "2024-02-10", -4200, -4200, {}, -1},
        // 30/32 = 0.9375: 89 + 7.5 = 96.5 and 88 + 7.5 = 95.5 both round to the even 96.
        {"half rounds to even, same day",
         "Abcdefghijklmnop",
         "ABCDEFGHIJKLMNOX",
         "2024-02-10",
         -4200,
         -4200,
         {},
         96},
        {"half rounds to even, one day",
         "Abcdefghijklmnop",
         "ABCDEFGHIJKLMNOX",
         "2024-02-11",
         -4200,
         -4200,
         {},
         96},
        // Matching notes lift the similarity term, but do not make the merchant strong.
        {"notes lift a strong merchant",
         "Lindqvist",
         "LINDQVISK",
         "2024-02-10",
         -4200,
         -4200,
         {},
         97,
         "order 5521",
         "order 5521"},
        {"notes alone", "Bakerly", "BAKERLX", "2024-02-10", -4200, -4200, {}, -1, "order", "order"},
        // Merchants without a shared letter: only the context scores, 89 + 0 + 3.
        {"mortgage context", "Mortgage", "QUICK LN", "2024-02-10", -4200, -4200, housing, 92},
        {"mortgage without the category",
         "Mortgage",
         "QUICK LN",
         "2024-02-10",
         -4200,
         -4200,
         {},
         -1},
        {"payroll context", "Payroll", "WISE", "2024-02-10", 4200, 4200, income, 92},
        {"payroll context needs money in", "Payroll", "WISE", "2024-02-10", -4200, -4200, income,
         -1},
    };
    for (const auto& c : cases) {
        // The category is given to both rows, because the context points depend on it. The sources
        // stay fixed, manual against a bank file, so a case differs from the others only in what
        // its table row says.
        const int score = link_score(Tx("2024-02-10", c.curated_merchant, c.curated_cents)
                                         .with_source("manual")
                                         .with_category(c.category)
                                         .with_notes(c.curated_notes),
                                     Tx(c.imported_date, c.imported_merchant, c.imported_cents)
                                         .with_account(checking_)
                                         .with_category(c.category)
                                         .with_notes(c.imported_notes));
        // Names the case, since every failure in the loop is reported from this same line.
        EXPECT_EQ(score, c.score) << "case: " << c.what;
    }
}

// All four possible pairs score 100, so the score cannot decide and the row ids do. Without such a
// rule the links could depend on the order in which rows are read.
TEST_F(DedupeHistoricalOverlaps, TiedRowsPairLowestIdWithLowestId) {
    const std::int64_t c1 = add(Tx("2024-03-01", "Coffee Lab", -450).with_source("manual"));
    const std::int64_t c2 = add(Tx("2024-03-01", "Coffee Lab", -450).with_source("manual"));
    // In two accounts, so the repeated-file pass leaves them apart.
    const std::int64_t i1 = add(Tx("2024-03-01", "COFFEE LAB", -450).with_account(checking_));
    const std::int64_t i2 = add(Tx("2024-03-01", "COFFEE LAB", -450).with_account(savings_));

    // Two links also show that a curated row takes one repeat: i2 goes to c2 although c1 matches
    // it just as well.
    EXPECT_EQ(deduplicate_ledger(*db_), counts(0, 2, 0));
    EXPECT_EQ(link_of(i1), c1);
    EXPECT_EQ(link_of(i2), c2);
}

TEST_F(DedupeHistoricalOverlaps, AnImportedRowNearTwoCuratedRowsTakesTheCloserOne) {
    // One day away scores 88 + 8 + 3 = 99, while the row three days away scores 86 + 8 + 3 = 97.
    // Both are good enough to link, so the higher score has to win.
    const std::int64_t near = add(Tx("2024-03-02", "Coffee Lab", -450).with_source("manual"));
    const std::int64_t far = add(Tx("2024-03-04", "Coffee Lab", -450).with_source("manual"));
    const std::int64_t imported = add(Tx("2024-03-01", "COFFEE LAB", -450).with_account(checking_));

    // A count of one shows that the imported row was used once, not linked to both candidates.
    EXPECT_EQ(deduplicate_ledger(*db_).historical_overlaps, 1);
    EXPECT_EQ(link_of(imported), near);
    EXPECT_EQ(link_of(far), std::nullopt);
}

TEST_F(DedupeHistoricalOverlaps, RowsLinkedByTheRepeatedFilePassTakeNoFurtherPart) {
    const std::int64_t curated = add(Tx("2024-03-01", "Coffee Lab", -450).with_source("manual"));
    // These two agree in account, date, merchant and amount but come from different files, which
    // makes the second a repeated import of the first.
    const std::int64_t first = bank("2024-03-01", "COFFEE LAB", -450, "chase:a.csv");
    const std::int64_t second = bank("2024-03-01", "COFFEE LAB", -450, "chase:b.csv");

    // The repeated-file pass runs first and links second to first. That leaves one free bank row
    // for the curated one, so the second count is 1 and not 2.
    EXPECT_EQ(deduplicate_ledger(*db_), counts(1, 1, 0));
    EXPECT_EQ(link_of(second), curated);  // re-pointed when its keeper was linked
    EXPECT_EQ(link_of(first), curated);
}

// Neither bank row equals the curated amount, so one-to-one pairing finds nothing; only together
// do 1995.00 and 5.00 make 2000.00. The fee does not name the rent and is accepted as a small
// adjustment.
TEST_F(DedupeSplitOverlaps, ARentAndItsConvenienceFeeMakeUpTheCuratedRent) {
    const std::int64_t rent = add(Tx("2024-04-01", "Rent", -200000).with_source("manual"));
    const std::int64_t payment = bank("2024-04-01", "RENT PAYMENT", -199500);
    const std::int64_t fee = bank("2024-04-01", "APPFOLIO CONVENIENCE FEE", -500);

    // The split count goes by linked bank rows, so one group of two legs counts as 2.
    EXPECT_EQ(deduplicate_ledger(*db_), counts(0, 0, 2));
    EXPECT_EQ(link_of(payment), rent);
    EXPECT_EQ(link_of(fee), rent);
    EXPECT_EQ(link_of(rent), std::nullopt);
    // One event for each leg, in the order of the legs, and both filed under the curated row that
    // is kept.
    EXPECT_EQ(
        events("historical_composite_overlap"),
        (std::vector<Event>{{rent, 98, linked(payment, rent)}, {rent, 98, linked(fee, rent)}}));
}

// A leg whose name does not resemble the curated merchant is accepted up to 5.00 and if its name
// holds a known adjustment word or phrase. The words must stand whole, so FEEDBACK is not a fee,
// while repeated spaces inside SERVICE CHARGE do no harm.
TEST_F(DedupeSplitOverlaps, OnlySmallNamedAdjustmentsMayLackTheMerchant) {
    struct Case {
        const char* what;
        std::string merchant;
        std::int64_t cents;
        bool linked;
    };
    const Case cases[] = {
        {"fee of five dollars", "APPFOLIO", -500, true},
        {"fee over five dollars", "CONVENIENCE FEE", -501, false},
        {"service charge", "SERVICE   CHARGE", -250, true},
        {"sales tax", "SALES TAX", -120, true},
        {"shipping", "Shipping", -399, true},
        {"word inside another", "FEEDBACK CO", -500, false},
        {"no adjustment word", "PARKING", -300, false},
    };
    for (const auto& c : cases) {
        db_->execute("DELETE FROM reconciliation_events");
        db_->execute("DELETE FROM transactions");
        const std::int64_t total = -10000;
        const std::int64_t curated =
            add(Tx("2024-04-02", "Lindqvist Books", total).with_source("manual"));
        // Takes what the extra leaves over, so the two legs add up to the total in each case: with
        // an extra of -500 this is -9500. The sum therefore cannot be the reason for a refusal.
        const std::int64_t main = bank("2024-04-02", "LINDQVIST BOOKS", total - c.cents);
        const std::int64_t extra = bank("2024-04-02", c.merchant, c.cents);
        deduplicate_ledger(*db_);
        // The same value serves both legs, because a group is linked as a whole or not at all.
        // Wrapping curated in an optional gives both branches a common type.
        const auto expected = c.linked ? std::optional(curated) : std::nullopt;
        EXPECT_EQ(link_of(main), expected) << "case: " << c.what;
        EXPECT_EQ(link_of(extra), expected) << "case: " << c.what;
    }
}

// Two pairs add up to 30.00, and each breaks one rule: a with b spans two accounts, and a with c
// spans two institutions. The third pair, b with c, comes to 40.00.
TEST_F(DedupeSplitOverlaps, LegsMustShareOneAccountAndOneInstitution) {
    const std::int64_t curated = add(Tx("2024-04-03", "Costco", -3000).with_source("manual"));
    const std::int64_t a = bank("2024-04-03", "COSTCO", -1000);
    const std::int64_t b = add(Tx("2024-04-03", "COSTCO", -2000).with_account(savings_));
    const std::int64_t c = add(
        Tx("2024-04-03", "COSTCO", -2000).with_source("ally:export.csv").with_account(checking_));

    // A default result has zero in all its counts, so this also rules out a link made by an
    // earlier pass.
    EXPECT_EQ(deduplicate_ledger(*db_), DedupeResult{});
    for (const std::int64_t id : {a, b, c, curated}) {
        EXPECT_EQ(link_of(id), std::nullopt) << "row #" << id;
    }
}

// The 10.00 row completes 30.00 with either of the 20.00 rows. Picking one would be a guess, so
// ambiguity leaves every row unlinked. COSTCO WHOLESALE still counts as the merchant because it
// contains the curated name.
TEST_F(DedupeSplitOverlaps, TwoPossibleGroupsLinkNothing) {
    add(Tx("2024-04-04", "Costco", -3000).with_source("manual"));
    bank("2024-04-04", "COSTCO", -1000);
    bank("2024-04-04", "COSTCO", -2000);
    bank("2024-04-04", "COSTCO WHOLESALE", -2000);

    EXPECT_EQ(deduplicate_ledger(*db_), DedupeResult{});
}

// The search for legs is bounded at four. With five legs of 1.00 the curated row is 5.00, and the
// largest group tried reaches just 4.00, so nothing links.
TEST_F(DedupeSplitOverlaps, UpToFourLegsMakeAGroupButNotFive) {
    for (const int legs : {4, 5}) {
        db_->execute("DELETE FROM reconciliation_events");
        db_->execute("DELETE FROM transactions");
        // The total grows with the number of legs, so the full set is needed and no smaller group
        // can match by accident.
        const std::int64_t curated =
            add(Tx("2024-04-05", "Costco", -100 * legs).with_source("manual"));
        std::vector<std::int64_t> parts;
        for (int i = 0; i < legs; ++i) parts.push_back(bank("2024-04-05", "COSTCO", -100));
        // The repeated-file pass sees one file, so the identical parts stay apart.
        deduplicate_ledger(*db_);
        for (const std::int64_t id : parts) {
            EXPECT_EQ(link_of(id), legs == 4 ? std::optional(curated) : std::nullopt)
                << "legs: " << legs;
        }
    }
}

TEST_F(DedupeSplitOverlaps, LegsNearTheLargestAmountNeverWrapIntoAGroup) {
    // Four legs whose true sum is the curated amount less 2^64: a sum kept in 64 bits would
    // wrap around to exactly the curated amount.
    add(Tx("2024-04-06", "Rent", -9'000'000'000'000'000'000).with_source("manual"));
    // Each leg fits in 64 bits on its own, but four of them come to -27,446,744,073,709,551,616.
    // Adding 2^64, which is 18,446,744,073,709,551,616, gives -9,000,000,000,000,000,000, the
    // curated amount. Code that sums legs has to notice the overflow before it compares.
    std::vector<std::int64_t> legs;
    for (int i = 0; i < 4; ++i)
        legs.push_back(bank("2024-04-06", "RENT", -6'861'686'018'427'387'904));

    EXPECT_EQ(deduplicate_ledger(*db_), DedupeResult{});
}

TEST_F(DedupeSplitOverlaps, ABankRowMadeOfTwoWorkbookPartsPointsAtTheFirstPart) {
    const std::int64_t bulk =
        add(Tx("2024-05-06", "COSTCO", -10000).with_source(WORKBOOK).with_account(checking_));
    const std::int64_t rest =
        add(Tx("2024-05-06", "COSTCO", -5000).with_source(WORKBOOK).with_account(checking_));
    const std::int64_t payment = bank("2024-05-06", "COSTCO", -15000);

    // Counts the one bank row that was linked, not the two parts it was matched to.
    EXPECT_EQ(deduplicate_ledger(*db_), counts(0, 0, 1));
    EXPECT_EQ(link_of(payment), bulk);
    EXPECT_EQ(link_of(bulk), std::nullopt);
    EXPECT_EQ(link_of(rest), std::nullopt);
    // Both parts get an event with this same text, which is how the second part's share in the
    // match is remembered without a link.
    const std::string details =
        "Bank transaction " + std::to_string(payment) + " matched a categorized split";
    EXPECT_EQ(events("historical_split_overlap"),
              (std::vector<Event>{{bulk, 98, details}, {rest, 98, details}}));
}

// The links form a chain, from earlier to payment to bulk. Whoever needs the final row must follow
// it to the end instead of reading one link.
TEST_F(DedupeSplitOverlaps, RowsAlreadyLinkedToTheSplitBankRowStillResolveToTheFirstPart) {
    const std::int64_t bulk =
        add(Tx("2024-05-06", "COSTCO", -10000).with_source(WORKBOOK).with_account(checking_));
    add(Tx("2024-05-06", "COSTCO", -5000).with_source(WORKBOOK).with_account(checking_));
    const std::int64_t payment = bank("2024-05-06", "COSTCO", -15000);
    const std::int64_t earlier = bank("2024-05-06", "COSTCO", -15000, "chase:older.csv");
    // Set before the run, so deduplication meets a row that already points at the payment it is
    // about to link.
    link(earlier, payment);

    deduplicate_ledger(*db_);
    EXPECT_EQ(link_of(earlier), payment);  // the split link is written directly
    // Follows both steps, whereas link_of above stops after the first.
    EXPECT_EQ(canonical_transaction_id(*db_, earlier), bulk);
}

TEST_F(DedupeSplitOverlaps, CuratedRowsPairedOneToOneAreNotUsedAgain) {
    // The 50.00 workbook row is a plain repeat of one bank row; a second bank row of 150.00
    // could only be split into the 100.00 row and that same 50.00 row, which is taken.
    const std::int64_t bulk =
        add(Tx("2024-05-07", "COSTCO", -10000).with_source(WORKBOOK).with_account(checking_));
    const std::int64_t fifty =
        add(Tx("2024-05-07", "COSTCO", -5000).with_source(WORKBOOK).with_account(checking_));
    const std::int64_t repeat = bank("2024-05-07", "COSTCO", -5000);
    // No single curated row has this amount, so a split is its one chance of a link, and 100.00
    // alone does not reach 150.00.
    const std::int64_t payment = bank("2024-05-07", "COSTCO", -15000);

    // One-to-one pairs are settled before splits are sought. In the opposite order the split would
    // take the 50.00 row and leave its plain repeat without a partner.
    EXPECT_EQ(deduplicate_ledger(*db_), counts(0, 1, 0));
    EXPECT_EQ(link_of(repeat), fifty);
    EXPECT_EQ(link_of(payment), std::nullopt);
    EXPECT_EQ(link_of(bulk), std::nullopt);
}
