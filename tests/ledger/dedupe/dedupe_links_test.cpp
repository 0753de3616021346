// Restored rows, dry runs and reviewed links.

#include <gtest/gtest.h>

#include <chrono>

#include "core/clock.hpp"
#include "core/errors.hpp"
#include "ledger/dedupe/dedupe.hpp"
#include "ledger/dedupe/dedupe_fixture.hpp"
#include "ledger/matching/matching.hpp"

using namespace quorvanta;
using namespace quorvanta::ledger;
using namespace quorvanta::dedupe_test;

namespace {

class DedupeRestored : public DedupeFixture {};
class DedupeDryRun : public DedupeFixture {};
class DedupeReviewedLink : public DedupeFixture {};

}  // namespace

// The first run links b to a, and restoring b has to keep it out of the second run. That run still
// uses a as the keeper for c and then links a to the curated row, even though b has the same date,
// amount and merchant.
TEST_F(DedupeRestored, ARestoredDuplicateIsNeitherLinkedAgainNorKept) {
    const std::int64_t a = bank("2024-01-03", "KWIK TRIP", -4250, "chase:a.csv");
    const std::int64_t b = bank("2024-01-03", "KWIK TRIP", -4250, "chase:b.csv");
    ASSERT_EQ(deduplicate_ledger(*db_).repeated_imports, 1);
    ASSERT_EQ(link_of(b), a);
    restore(b);
    const std::int64_t c = bank("2024-01-03", "KWIK TRIP", -4250, "chase:c.csv");
    const std::int64_t curated = add(Tx("2024-01-03", "Kwik Trip", -4250).with_source("manual"));

    const DedupeResult again = deduplicate_ledger(*db_);

    // b's twins are linked (c to a, then a to the curated row, taking c along); b stays.
    EXPECT_EQ(link_of(b), std::nullopt);
    EXPECT_EQ(link_of(a), curated);
    EXPECT_EQ(link_of(c), curated);
    // One repeated import (c) and one overlap with a curated row (a). Carrying c along from a to
    // the curated row is not counted as a further link.
    EXPECT_EQ(again, counts(1, 1, 0));
}

TEST_F(DedupeRestored, ARestoredCuratedRowTakesNoPartInTheOverlapPasses) {
    const std::int64_t curated = add(Tx("2024-02-01", "Rent", -200000).with_source("manual"));
    const std::int64_t repeat = bank("2024-02-01", "RENT", -200000);
    restore(curated);
    restore(repeat);
    // The two bank rows add up to the curated amount, 199500 + 500 = 200000, so the restored rent
    // row is tempting both as an exact twin of the repeat and as the sum of a payment and its fee.
    const std::int64_t part = bank("2024-02-01", "RENT PAYMENT", -199500);
    const std::int64_t fee = bank("2024-02-01", "CONVENIENCE FEE", -500);

    EXPECT_EQ(deduplicate_ledger(*db_), DedupeResult{});
    for (const std::int64_t id : {curated, repeat, part, fee}) {
        EXPECT_EQ(link_of(id), std::nullopt) << "row #" << id;
    }
}

// The batch leaves the commit to its caller. If it committed by itself, the rollback below could
// not bring the counts back to their starting values.
TEST_F(DedupeDryRun, ACallerThatRollsBackLeavesNoLinkNoEventAndNoReopenedMonth) {
    bank("2024-03-01", "KWIK TRIP", -4250, "chase:a.csv");
    bank("2024-03-01", "KWIK TRIP", -4250, "chase:b.csv");
    add(Tx("2024-03-02", "Coffee Lab", -450).with_source("manual"));
    bank("2024-03-02", "COFFEE LAB", -450);
    db_->execute("INSERT INTO month_reconciliations (month) VALUES ('2024-03')");
    // Commits the setup, so that the later rollback undoes the batch alone and not the inserted
    // rows or the reconciled month.
    db_->commit();
    // Queries afresh on each call: linked rows, events, reconciled months. The call before the
    // rollback sees uncommitted changes because it uses the same connection.
    const auto state = [&] {
        return std::tuple{
            count("SELECT count(*) FROM transactions WHERE duplicate_of_id IS NOT NULL"),
            count("SELECT count(*) FROM reconciliation_events"),
            count("SELECT count(*) FROM month_reconciliations")};
    };
    ASSERT_EQ(state(), std::tuple(0, 0, 1));

    EXPECT_EQ(deduplicate_ledger(*db_).removed(), 2);
    EXPECT_EQ(state(), std::tuple(2, 2, 0));  // linking reopens the month
    db_->rollback();

    EXPECT_EQ(state(), std::tuple(0, 0, 1));
}

// Each refused pair breaks a rule, and the pairs that break two also fix the order of the checks:
// a missing id paired with itself is reported as a self link, and c with d, where both are already
// linked, is reported for the canonical side.
TEST_F(DedupeReviewedLink, RefusesWithTheReviewersSentenceAndChangesNothing) {
    const std::int64_t a = bank("2024-04-01", "A", -100);
    const std::int64_t b = bank("2024-04-02", "B", -200);
    const std::int64_t c = bank("2024-04-03", "C", -300);
    const std::int64_t d = bank("2024-04-04", "D", -400);
    link(c, a);
    link(d, b);
    // d was inserted last, so an id 100 above it belongs to no row.
    const std::int64_t missing = d + 100;
    struct Case {
        std::int64_t canonical;
        std::int64_t duplicate;
        const char* sentence;
    };
    const Case cases[] = {
        {a, a, "A transaction cannot be linked to itself."},
        {missing, missing, "A transaction cannot be linked to itself."},
        {missing, a, "Both transactions must exist."},
        {a, missing, "Both transactions must exist."},
        {c, b, "The canonical transaction is itself linked to another row."},
        {c, d, "The canonical transaction is itself linked to another row."},
        {a, d, "The duplicate transaction is already linked."},
    };
    for (const auto& [canonical, duplicate, sentence] : cases) {
        try {
            link_reviewed_duplicate(*db_, canonical, duplicate, "same charge");
            // Reached when the call returns without throwing. The loop then goes on, so one
            // accepted pair does not hide the results of the others.
            ADD_FAILURE() << "accepted: " << canonical << " <- " << duplicate;
        } catch (const ValidationError& e) {
            EXPECT_STREQ(e.what(), sentence) << "input: " << canonical << " <- " << duplicate;
        }
    }
    // Zero also covers the two links made in the setup, since the fixture's link writes no event.
    EXPECT_EQ(count("SELECT count(*) FROM reconciliation_events"), 0);
    EXPECT_EQ(link_of(a), std::nullopt);
    EXPECT_EQ(link_of(b), std::nullopt);
}

// A reviewer's decision is not checked against the matching rules: the two rows differ in
// merchant, amount and sign and lie 19 days apart, yet they are linked. The child that pointed at
// the duplicate moves to the canonical row without an event of its own.
TEST_F(DedupeReviewedLink, LinksAnyPairAndRecordsTheTrimmedReason) {
    clock::pin(std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} + std::chrono::hours{9});
    const std::int64_t canonical = bank("2024-04-01", "HOME DEPOT", -9999);
    const std::int64_t duplicate = add(Tx("2024-04-20", "Lowe's", 1234).with_source("manual"));
    const std::int64_t child = bank("2024-04-20", "LOWES", 1234);
    link(child, duplicate);

    link_reviewed_duplicate(*db_, canonical, duplicate, "  Same refund, typed twice \n");

    EXPECT_EQ(link_of(duplicate), canonical);
    EXPECT_EQ(link_of(child), canonical);
    EXPECT_EQ(
        db_->scalar("SELECT updated_at FROM transactions WHERE id = :id", {{":id", duplicate}})
            .as_text(),
        "2024-05-01 09:00:00");
    EXPECT_EQ(events("manual_duplicate_link"),
              (std::vector<Event>{{canonical, 100, linked(duplicate, canonical)}}));
    EXPECT_EQ(events("manual_duplicate_reason"),
              (std::vector<Event>{{canonical, 100, "Same refund, typed twice"}}));
    // The pinned time is not part of the fixture, so it is released here to keep it from reaching
    // later tests.
    clock::pin(std::nullopt);
}

// Trimming " \t " leaves nothing, and the event then gets a default sentence instead of an empty
// reason.
TEST_F(DedupeReviewedLink, ABlankReasonReadsAsReviewed) {
    const std::int64_t canonical = bank("2024-04-01", "HOME DEPOT", -9999);
    const std::int64_t duplicate = bank("2024-04-01", "HOME DEPOT", -9999);

    link_reviewed_duplicate(*db_, canonical, duplicate, " \t ");

    EXPECT_EQ(events("manual_duplicate_reason"),
              (std::vector<Event>{{canonical, 100, "Reviewed as the same transaction"}}));
}

// The comparison is case sensitive, and a workbook needs its colon: "workbook:budget.xlsx" is
// curated, while "workbook" and "Manual" are not.
TEST(DedupeCuratedSources, ManualReceiptAndWorkbookRowsAreCurated) {
    const std::pair<const char*, bool> cases[] = {
        {"manual", true},    {"receipt", true},    {"workbook:budget.xlsx", true},
        {"workbook", false}, {"Manual", false},    {"chase:statement.csv", false},
        {"venmo:", false},   {"simplefin", false}, {"", false},
    };
    for (const auto& [source, curated] : cases) {
        EXPECT_EQ(is_curated_source(source), curated) << "input: " << source;
    }
    // The institution ends at the first colon, so a second one in the file name does no harm. A
    // source without a colon is returned whole.
    EXPECT_EQ(source_institution("chase:jan:2024.csv"), "chase");
    EXPECT_EQ(source_institution("manual"), "manual");
}
