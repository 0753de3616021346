// Repeated import files: same signature, then same reference across files.

#include <gtest/gtest.h>

#include "ledger/dedupe/dedupe.hpp"
#include "ledger/dedupe/dedupe_fixture.hpp"
#include "ledger/matching/matching.hpp"

using namespace quorvanta;
using namespace quorvanta::ledger;
using namespace quorvanta::dedupe_test;

namespace {

// Both sources have the institution "chase" before the colon, so their rows can repeat each other,
// while the different file names make them separate imports.
constexpr const char* FIRST = "chase:january.csv";
constexpr const char* SECOND = "chase:january (1).csv";

class DedupeRepeatedImports : public DedupeFixture {};

}  // namespace

// Both files hold three rows, so size does not pick the keeper, and the file with the lower ids
// keeps. Each link writes one event on the keeper with score 100.
TEST_F(DedupeRepeatedImports, TheSameStatementTwiceLinksEveryRowOfTheSecondFileToItsTwin) {
    const std::int64_t a1 = bank("2024-01-03", "KWIK TRIP 123", -4250, FIRST);
    const std::int64_t a2 = bank("2024-01-04", "NETFLIX.COM", -1599, FIRST);
    const std::int64_t a3 = bank("2024-01-04", "ACME PAYROLL", 250000, FIRST);
    const std::int64_t b1 = bank("2024-01-03", "KWIK TRIP 123", -4250, SECOND);
    const std::int64_t b2 = bank("2024-01-04", "NETFLIX.COM", -1599, SECOND);
    const std::int64_t b3 = bank("2024-01-04", "ACME PAYROLL", 250000, SECOND);

    const DedupeResult result = deduplicate_ledger(*db_);

    EXPECT_EQ(result, counts(3, 0, 0));
    EXPECT_EQ(result.removed(), 3);
    for (const auto& [duplicate, keeper] : {std::pair{b1, a1}, {b2, a2}, {b3, a3}}) {
        EXPECT_EQ(link_of(duplicate), keeper) << "row #" << duplicate;
        EXPECT_EQ(link_of(keeper), std::nullopt) << "row #" << keeper;
    }
    EXPECT_EQ(events("duplicate_import_merge"), (std::vector<Event>{{a1, 100, linked(b1, a1)},
                                                                    {a2, 100, linked(b2, a2)},
                                                                    {a3, 100, linked(b3, a3)}}));
}

// Rows pair one to one between two files, the first with the first. Here the file with more rows
// keeps even though the other one was inserted earlier and has the lower id.
TEST_F(DedupeRepeatedImports, TwoGenuineChargesInOneFileNeverFallOnOneRowOfAnother) {
    // File A holds one 9.99 charge; file B holds two identical ones the same day. B has more
    // rows, so its rows are the keepers: A's row repeats B's first, B's second stays counted.
    const std::int64_t a = bank("2024-02-10", "SPOTIFY", -999, FIRST);
    const std::int64_t b1 = bank("2024-02-10", "SPOTIFY", -999, SECOND);
    const std::int64_t b2 = bank("2024-02-10", "SPOTIFY", -999, SECOND);

    EXPECT_EQ(deduplicate_ledger(*db_).repeated_imports, 1);
    EXPECT_EQ(link_of(a), b1);
    EXPECT_EQ(link_of(b1), std::nullopt);
    EXPECT_EQ(link_of(b2), std::nullopt);
}

// c has the lowest id of all but sits alone in its file, so it is linked rather than kept. a1
// takes b1 and c because they come from different files, and b2 moves on to a2 because b1 already
// holds a1 for b.csv.
TEST_F(DedupeRepeatedImports, ThreeFilesLinkRowByRowToTheLargestFile) {
    const std::int64_t c = bank("2024-02-10", "SPOTIFY", -999, "chase:c.csv");
    const std::int64_t a1 = bank("2024-02-10", "SPOTIFY", -999, "chase:a.csv");
    const std::int64_t a2 = bank("2024-02-10", "SPOTIFY", -999, "chase:a.csv");
    const std::int64_t b1 = bank("2024-02-10", "SPOTIFY", -999, "chase:b.csv");
    const std::int64_t b2 = bank("2024-02-10", "SPOTIFY", -999, "chase:b.csv");

    // a.csv and b.csv hold two rows each; a.csv holds the lower id and keeps.
    EXPECT_EQ(deduplicate_ledger(*db_).repeated_imports, 3);
    EXPECT_EQ(link_of(a1), std::nullopt);
    EXPECT_EQ(link_of(a2), std::nullopt);
    EXPECT_EQ(link_of(b1), a1);
    EXPECT_EQ(link_of(b2), a2);
    EXPECT_EQ(link_of(c), a1);
}

// Each twin departs from the base row in one respect, and one such difference is enough to keep
// both counted. The last twin matches fully but lies in the same file, where equal rows count as
// separate charges.
TEST_F(DedupeRepeatedImports, RowsThatDifferInOnePartOfTheSignatureStayCounted) {
    struct Case {
        const char* what;
        Tx twin;
    };
    // The accounts 1 and 2 are placeholders that the loop swaps for the fixture's real account
    // ids. The case without an account stays empty.
    const Case cases[] = {
        {"another day", Tx("2024-03-06", "TARGET", -2599).with_source(SECOND).with_account(1)},
        {"another amount", Tx("2024-03-05", "TARGET", -2598).with_source(SECOND).with_account(1)},
        {"another merchant",
         Tx("2024-03-05", "WALGREENS", -2599).with_source(SECOND).with_account(1)},
        {"another account", Tx("2024-03-05", "TARGET", -2599).with_source(SECOND).with_account(2)},
        {"another institution",
         Tx("2024-03-05", "TARGET", -2599).with_source("ally:january.csv").with_account(1)},
        {"no account", Tx("2024-03-05", "TARGET", -2599).with_source(SECOND)},
        {"the same file", Tx("2024-03-05", "TARGET", -2599).with_source(FIRST).with_account(1)},
    };
    for (const auto& c : cases) {
        // Clears the previous pair, which could otherwise match the new base row and spoil the
        // result for this case.
        db_->execute("DELETE FROM transactions");
        add(Tx("2024-03-05", "TARGET", -2599).with_source(FIRST).with_account(checking_));
        Tx twin = c.twin;
        if (twin.account) twin.account = *twin.account == 1 ? checking_ : savings_;
        add(twin);
        EXPECT_EQ(deduplicate_ledger(*db_), DedupeResult{}) << "twin with " << c.what;
        // Looks at the stored links as well as the returned counts, so a link that was written but
        // not counted would still fail.
        EXPECT_EQ(count("SELECT count(*) FROM transactions WHERE duplicate_of_id IS NOT NULL"), 0)
            << "twin with " << c.what;
    }
}

// b matches a once the spaces are trimmed, while c differs by a digit and stays, despite sharing
// day and amount. The Greek pair needs case folding beyond ASCII, since folding only A to Z would
// leave the two spellings different.
TEST_F(DedupeRepeatedImports, MerchantsWithoutAKeyCompareAsTrimmedCaseFoldedText) {
    // Neither "#4471" nor a Greek name leaves a merchant key of the letters a to z.
    const std::int64_t a = bank("2024-03-05", "#4471", -500, FIRST);
    const std::int64_t b = bank("2024-03-05", " #4471 ", -500, SECOND);
    const std::int64_t c = bank("2024-03-05", "#4472", -500, SECOND);
    const std::int64_t d = bank("2024-03-06", "ΣΟΦΙΑ", -700, FIRST);
    const std::int64_t e = bank("2024-03-06", "σοφια", -700, SECOND);

    EXPECT_EQ(deduplicate_ledger(*db_).repeated_imports, 2);
    EXPECT_EQ(link_of(b), a);
    EXPECT_EQ(link_of(c), std::nullopt);
    EXPECT_EQ(link_of(e), d);
}

// The dates differ, so the signature cannot link these rows, and the shared reference in the raw
// text has to. The three day limit is inclusive: the row of April 4 is exactly three days from k1
// and stays unlinked only because the row of April 3 already took k1 for that file.
TEST_F(DedupeRepeatedImports, AReferenceLinksRowsUpToThreeDaysApartEachKeeperOncePerFile) {
    const auto ref = [&](const std::string& date, const std::string& source) {
        return add(Tx(date, "Amazon", -3417)
                       .with_source(source)
                       .with_account(checking_)
                       .with_raw("AMAZON MKTPL*ZX81Q0PT3 Amzn.com/bill WA"));
    };
    const std::int64_t k1 = ref("2024-04-01", FIRST);
    const std::int64_t k2 = ref("2024-04-20", FIRST);
    const std::int64_t early = ref("2024-04-03", SECOND);   // two days after k1
    const std::int64_t second = ref("2024-04-04", SECOND);  // k1 is taken, k2 too far
    // Another file finds every keeper free again.
    const std::int64_t third = ref("2024-04-02", "chase:third.csv");
    const std::int64_t late = ref("2024-04-24", "chase:third.csv");  // four days after k2

    EXPECT_EQ(deduplicate_ledger(*db_).repeated_imports, 2);
    EXPECT_EQ(link_of(early), k1);
    EXPECT_EQ(link_of(second), std::nullopt);
    EXPECT_EQ(link_of(third), k1);
    EXPECT_EQ(link_of(late), std::nullopt);
    EXPECT_EQ(link_of(k2), std::nullopt);
    // k1 appears twice, once for each file that repeats it. The event type differs from the one
    // written for signature matches.
    EXPECT_EQ(events("source_reference_import_merge"),
              (std::vector<Event>{{k1, 100, linked(early, k1)}, {k1, 100, linked(third, k1)}}));
}

// Distance counts in both directions, before and after the keeper. The row of May 8 is within
// three days of both k2 (three) and k3 (one), so being in range is not enough and the nearer
// keeper has to win.
TEST_F(DedupeRepeatedImports, AReferenceTakesTheNearestKeeperAndTheEarlierOneOnATie) {
    const auto ref = [&](const std::string& date, const std::string& source) {
        return add(Tx(date, "Paddle", -1200)
                       .with_source(source)
                       .with_account(checking_)
                       .with_raw("PADDLE.NET* ORD 7KQ2M9XA"));
    };
    const std::int64_t k1 = ref("2024-05-01", FIRST);
    const std::int64_t k2 = ref("2024-05-05", FIRST);
    const std::int64_t k3 = ref("2024-05-09", FIRST);
    const std::int64_t tie = ref("2024-05-03", SECOND);      // two days from k1 and from k2
    const std::int64_t nearest = ref("2024-05-08", SECOND);  // one day from k3

    EXPECT_EQ(deduplicate_ledger(*db_).repeated_imports, 2);
    EXPECT_EQ(link_of(tie), k1);
    EXPECT_EQ(link_of(nearest), k3);
    EXPECT_EQ(link_of(k2), std::nullopt);
}

// The rows are one day apart, which rules out the signature but lies within the window for
// references. If the shared digits counted as a reference, they would be linked.
TEST_F(DedupeRepeatedImports, DescriptionsWithoutAMixedReferenceAreNotGroupedByIt) {
    // Digits alone (a phone or card number) are no reference.
    add(Tx("2024-05-01", "Utility", -8000)
            .with_source(FIRST)
            .with_account(checking_)
            .with_raw("CITY UTILITY 8005551234"));
    const std::int64_t b = add(Tx("2024-05-02", "Utility", -8000)
                                   .with_source(SECOND)
                                   .with_account(checking_)
                                   .with_raw("CITY UTILITY 8005551234"));

    EXPECT_EQ(deduplicate_ledger(*db_), DedupeResult{});
    EXPECT_EQ(link_of(b), std::nullopt);
}

// Without the repointing, the old row would point at twin, which itself points at keeper, leaving
// a chain of two links.
TEST_F(DedupeRepeatedImports, LinkingARowThatOthersPointAtRepointsThemAtTheKeeper) {
    const std::int64_t keeper = bank("2024-06-01", "COSTCO WHSE", -8812, FIRST);
    const std::int64_t twin = bank("2024-06-01", "COSTCO WHSE", -8812, SECOND);
    const std::int64_t earlier = bank("2024-06-01", "COSTCO WHSE #1", -8812, "chase:old.csv");
    link(earlier, twin);

    // Only the new link from twin to keeper is counted, not the moved one.
    EXPECT_EQ(deduplicate_ledger(*db_).repeated_imports, 1);
    EXPECT_EQ(link_of(twin), keeper);
    EXPECT_EQ(link_of(earlier), keeper);
    // The resolved id agrees with the row's own link, so one step is enough to reach the keeper.
    EXPECT_EQ(canonical_transaction_id(*db_, earlier), keeper);
}
