/*
 * Checks the transfer rules against a real database, called as functions rather than through
 * pages. The tests go from judging two merchant texts, through pairing by hand, to suggestions,
 * then to bulk and automatic confirmation built on those suggestions, and end with marking rows
 * external and reopening closed months. A row takes part while it is a transfer, is no soft
 * duplicate and has no group yet, so confirming one pair can change what is suggested next.
 * Seeding goes through Ledger, and refusals are compared by their full sentence.
 */
#include "ledger/transfers/transfers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "core/errors.hpp"
#include "ledger/matching/similarity.hpp"
#include "ledger/reconciliation/month_close.hpp"
#include "ledger/reconciliation/reconciliation.hpp"
#include "ledger/transfers/transfers_support.hpp"

using namespace quorvanta;
using namespace quorvanta::ledger;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using transfer_tests::Ledger;

namespace {

// Runs the work and returns the sentence it was refused with. The text for accepted work equals
// none of the sentences, so a missing refusal shows up as an ordinary mismatch. Exceptions of
// other types pass through and fail the test.
std::string refusal_of(const std::function<void()>& work) {
    try {
        work();
    } catch (const ValidationError& e) {
        return e.what();
    }
    return "(accepted)";
}

// Reduces suggestions to id pairs, keeping both the order of the list and which side is left,
// since the tests check the two together.
std::vector<std::pair<std::int64_t, std::int64_t>> pairs_of(
    const std::vector<TransferSuggestion>& suggestions) {
    std::vector<std::pair<std::int64_t, std::int64_t>> out;
    for (const auto& s : suggestions)
        out.emplace_back(s.left["id"].as_int(), s.right["id"].as_int());
    return out;
}

}  // namespace

// ---- evidence ---------------------------------------------------------------------------------

TEST(TransfersEvidence, WordsAreFoldedRunsOfLettersAndDigitsWithoutGenericWords) {
    // The words come back sorted and without repeats, which is why 1234 stands before hysa and
    // three spellings of Zelle give one word. Words such as online, transfer and savings are
    // dropped because they say nothing about which account is meant.
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {"ONLINE TRANSFER TO SAVINGS", {}},
        {"TRANSFER TO HYSA 1234", {"1234", "hysa"}},
        {"Xfer-ACH#99887 ab", {"99887"}},  // two letters are too short to count
        {"Zelle zelle ZELLE", {"zelle"}},
        {"STRASSE Straße", {"strasse"}},  // case folding turns ß into ss
        {"Withdrawal Internal External Deposit", {}},
    };
    for (const auto& [merchant, words] : cases) {
        EXPECT_EQ(transfer_evidence_words(merchant), words) << "input: " << merchant;
    }
}

TEST(TransfersEvidence, StrongEvidenceNeedsASharedWordSimilarityAndThreeDays) {
    // The similarity the rule relies on for the familiar savings transfer.
    EXPECT_NEAR(merchant_similarity("TRANSFER TO HYSA 1234", "TRANSFER FROM CHK HYSA"), 0.79, 0.01);
    // The days are signed, and the sign must not matter: 3 and -3 both pass, 4 fails.
    struct Case {
        const char* left;
        const char* right;
        int days;
        bool strong;
    };
    // The first four cases share the word hysa and differ in the days alone. In the others either
    // no word is left after the generic ones are dropped, or the shared 4455 stands in texts that
    // are otherwise too different.
    const Case cases[] = {
        {"TRANSFER TO HYSA 1234", "TRANSFER FROM CHK HYSA", 0, true},
        {"TRANSFER TO HYSA 1234", "TRANSFER FROM CHK HYSA", 3, true},
        {"TRANSFER TO HYSA 1234", "TRANSFER FROM CHK HYSA", -3, true},
        {"TRANSFER TO HYSA 1234", "TRANSFER FROM CHK HYSA", 4, false},
        {"ONLINE TRANSFER TO SAVINGS", "ONLINE TRANSFER FROM CHECKING", 0, false},
        // A shared word is not enough when the texts are otherwise unlike.
        {"PAYROLL 4455", "ZELLE REFUND 4455", 0, false},
        // Similar texts that share only generic words prove nothing.
        {"ONLINE TRANSFER TO SAVINGS", "ONLINE TRANSFER TO SAVINGS", 0, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_strong_transfer_evidence(c.left, c.right, c.days), c.strong)
            << "input: " << c.left << " | " << c.right << " | " << c.days << " days";
    }
}

// ---- pairing by hand --------------------------------------------------------------------------

TEST(TransfersPairing, RefusesWithTheOwnersSentenceAndWritesNothing) {
    // One ledger serves all the cases. That works because a refusal writes nothing, so the same
    // outflow can be offered again and again.
    Ledger l;
    const auto checking = l.account("Checking");
    const auto savings = l.account("Savings", "savings");
    const auto out = l.row("2026-03-03", -50000, checking);
    const auto in = l.row("2026-03-04", 50000, savings);
    // Each wrong partner differs from the good inflow in one respect: this one in its account, the
    // next by a single cent, the one after in its direction.
    const auto in_same_account = l.row("2026-03-04", 50000, checking);
    const auto short_in = l.row("2026-03-04", 49999, savings);
    const auto other_out = l.row("2026-03-04", -50000, savings);
    const auto no_account = l.row("2026-03-04", 50000, std::nullopt);
    const auto no_account_out = l.row("2026-03-04", -50000, std::nullopt);
    const auto duplicate = l.row("2026-03-04", 50000, savings);
    // Points at the good inflow, which makes this row a soft duplicate; its amount and account
    // would otherwise fit the outflow.
    l.db->execute("UPDATE transactions SET duplicate_of_id = :in WHERE id = :id",
                  {{":in", in}, {":id", duplicate}});
    const auto paired_out = l.row("2026-03-05", -100, checking);
    const auto paired_in = l.row("2026-03-05", 100, savings);
    pair_transfers(*l.db, {paired_out, paired_in});
    // Free and fitting in amount and account, so a refusal of it together with the paired outflow
    // can come from that outflow alone.
    const auto spare_in = l.row("2026-03-05", 100, savings);
    // Taken after the pairing above, so the setup's own group is part of the number to compare
    // with.
    const auto groups_before = l.count("SELECT COUNT(*) FROM transfer_groups");

    struct Case {
        const char* what;
        std::vector<std::int64_t> ids;
        bool external;
        const char* sentence;
    };
    // Repeated ids are folded before the sides are counted, so one row given twice is one side and
    // gets the sentence about the number of sides, not the one about accounts. An external group
    // takes exactly one side: both none and two are refused.
    const Case cases[] = {
        {"three sides",
         {out, in, short_in},
         false,
         "Choose two transfer sides, or one side for an external transfer."},
        {"one side of a pair",
         {out},
         false,
         "Choose two transfer sides, or one side for an external transfer."},
        {"one row twice",
         {out, out},
         false,
         "Choose two transfer sides, or one side for an external transfer."},
        {"two external sides",
         {out, in},
         true,
         "Choose two transfer sides, or one side for an external transfer."},
        {"no side", {}, true, "Choose two transfer sides, or one side for an external transfer."},
        {"unknown id", {out, 999999}, false, "One of the selected transactions is unavailable."},
        {"soft duplicate",
         {out, duplicate},
         false,
         "One of the selected transactions is unavailable."},
        {"both without an account",
         {no_account_out, no_account},
         false,
         "The two transfer sides must use different accounts."},
        {"same account",
         {out, in_same_account},
         false,
         "The two transfer sides must use different accounts."},
        {"amounts differ",
         {out, short_in},
         false,
         "Transfer sides must have equal and opposite amounts."},
        {"same direction",
         {out, other_out},
         false,
         "Transfer sides must have equal and opposite amounts."},
        {"already paired",
         {paired_out, spare_in},
         false,
         "One of those transactions is already paired."},
        {"already paired, external",
         {paired_out},
         true,
         "One of those transactions is already paired."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(refusal_of([&] { pair_transfers(*l.db, c.ids, c.external); }), c.sentence)
            << "input: " << c.what;
    }
    EXPECT_EQ(l.count("SELECT COUNT(*) FROM transfer_groups"), groups_before);
    // The two excluded rows are the pair from the setup. A refused attempt must not have excluded
    // a row before it failed.
    EXPECT_EQ(l.count("SELECT COUNT(*) FROM transactions WHERE excluded_from_reports = 1"), 2);
}

TEST(TransfersPairing, ConfirmedPairMarksBothSidesAndAuditsWhatTheyWere) {
    Ledger l;
    const auto checking = l.account("Checking");
    const auto savings = l.account("Savings", "savings");
    // Neither row is a transfer yet: pairing by hand makes them one.
    const auto out =
        l.row("2026-03-03", -50000, checking, "To savings", "auto", l.category_id("Groceries"));
    const auto in = l.row("2026-03-04", 50000, savings, "From checking", "income");

    // The inflow is named twice and the notes have blanks around them: the group must still get
    // two members, and its notes must be trimmed.
    const auto group = pair_transfers(*l.db, {in, out, in}, false, "  moved for the roof  ");

    const auto g = l.db->query_one("SELECT status, notes FROM transfer_groups WHERE id = :id",
                                   {{":id", group}});
    ASSERT_TRUE(g);
    EXPECT_EQ((*g)["status"].as_text(), "confirmed");
    EXPECT_EQ((*g)["notes"].as_text(), "moved for the roof");
    // Ordered by transaction id, and the outflow was inserted first, so it is the first member
    // although the call named the inflow first.
    const auto members = l.db->query(
        "SELECT m.transaction_id, m.role, t.reporting_kind, t.excluded_from_reports "
        "FROM transfer_group_members AS m JOIN transactions AS t ON t.id = m.transaction_id "
        "WHERE m.group_id = :g ORDER BY m.transaction_id",
        {{":g", group}});
    ASSERT_EQ(members.size(), 2u);
    EXPECT_EQ(members[0]["role"].as_text(), "outflow");
    EXPECT_EQ(members[1]["role"].as_text(), "inflow");
    // Pairing overrides what the rows were: one was auto in the category Groceries, the other
    // income, and both are now transfers left out of the reports.
    for (const auto& m : members) {
        EXPECT_EQ(m["reporting_kind"].as_text(), "transfer");
        EXPECT_EQ(m["excluded_from_reports"].as_int(), 1);
    }

    // The highest id is the latest entry, the one written by the pairing just made.
    const auto audit = l.db->query_one(
        "SELECT entity_type, entity_id, action, before_json, after_json FROM audit_log "
        "ORDER BY id DESC LIMIT 1");
    ASSERT_TRUE(audit);
    EXPECT_EQ((*audit)["entity_type"].as_text(), "transfer_group");
    EXPECT_EQ((*audit)["entity_id"].as_text(), std::to_string(group));
    EXPECT_EQ((*audit)["action"].as_text(), "created");
    // The group did not exist before, so there is no earlier state to record.
    EXPECT_TRUE((*audit)["before_json"].is_null());
    // The ids keep the order of the call with the repeat removed, inflow first. The original
    // transactions hold the values from before the pairing, with exclusion 0 and the kinds income
    // and auto, although the rows themselves have changed by now. The comparison is made on parsed
    // JSON, so spacing and the order of keys do not matter.
    const nlohmann::json expected = {{"status", "confirmed"},
                                     {"transaction_ids", {in, out}},
                                     {"notes", "moved for the roof"},
                                     {"original_transactions",
                                      {{{"transaction_id", in},
                                        {"excluded_from_reports", 0},
                                        {"reporting_kind", "income"},
                                        {"account_id", savings},
                                        {"amount_cents", 50000}},
                                       {{"transaction_id", out},
                                        {"excluded_from_reports", 0},
                                        {"reporting_kind", "auto"},
                                        {"account_id", checking},
                                        {"amount_cents", -50000}}}}};
    EXPECT_EQ(nlohmann::json::parse((*audit)["after_json"].as_text()), expected);
}

TEST(TransfersPairing, ASideWithoutAnAccountPairsWithOneThatHasOneOrStandsAlone) {
    Ledger l;
    const auto checking = l.account("Checking");
    // All rows lie in March 2024, the month whose close is examined at the end.
    const auto out = l.row("2024-03-03", -2500, checking);
    const auto in = l.row("2024-03-03", 2500, std::nullopt, "Cash from checking");
    const auto alone = l.row("2024-03-04", -900, std::nullopt, "Cash gift");

    const auto pair = pair_transfers(*l.db, {in, out});
    const auto single = pair_transfers(*l.db, {alone}, true);

    // Two members from the pair and one from the group that stands alone.
    EXPECT_EQ(l.count("SELECT COUNT(*) FROM transfer_group_members"), 3);
    EXPECT_EQ(
        l.db->scalar("SELECT status FROM transfer_groups WHERE id = :g", {{":g", pair}}).as_text(),
        "confirmed");
    EXPECT_EQ(l.db->scalar("SELECT status FROM transfer_groups WHERE id = :g", {{":g", single}})
                  .as_text(),
              "external");
    // What the rows were is audited as it was: no account is none, not account 0.
    const auto after = nlohmann::json::parse(
        l.db->scalar("SELECT after_json FROM audit_log WHERE entity_id = :g AND action = 'created'",
                     {{":g", std::to_string(pair)}})
            .as_text());
    // The entries follow the order of the ids in the call, so the first one is the inflow without
    // an account.
    EXPECT_TRUE(after["original_transactions"][0]["account_id"].is_null());
    EXPECT_EQ(after["original_transactions"][1]["account_id"], checking);
    // A confirmed pair needs two accounts, so the month close counts this one as invalid.
    const auto issues = month_close_issues(*l.db, "2024-03");
    // The issues come in a fixed order; checking the name first makes a shifted list fail clearly
    // before the count is read. The one-sided group lies in the same month and also has no
    // account, yet it is not counted.
    EXPECT_EQ(issues[8].first, "invalid_transfer_groups");
    EXPECT_EQ(issues[8].second, 1);
}

TEST(TransfersPairing, ExternalGroupHasOneExternalMember) {
    Ledger l;
    const auto out = l.row("2026-03-03", -2500, l.account("Checking"));
    // The one member gets the role external even though its amount is negative; outflow and inflow
    // are the roles within a pair.
    const auto group = pair_transfers(*l.db, {out}, true);
    EXPECT_EQ(
        l.db->scalar("SELECT status FROM transfer_groups WHERE id = :g", {{":g", group}}).as_text(),
        "external");
    EXPECT_EQ(
        l.db->scalar("SELECT role FROM transfer_group_members WHERE group_id = :g", {{":g", group}})
            .as_text(),
        "external");
}

// ---- suggestions ------------------------------------------------------------------------------

TEST(TransfersSuggestions, AmbiguousRowGetsNoSuggestionUntilTheOtherCandidateIsExternal) {
    // The outflow has two possible partners, one day and two days later. The closer date does not
    // decide between them, so nothing is suggested until one of them is gone.
    Ledger l;
    const auto checking = l.row("2026-03-03", -50000, l.account("Checking"));
    const auto savings = l.row("2026-03-04", 50000, l.account("Savings", "savings"));
    const auto brokerage = l.row("2026-03-05", 50000, l.account("Brokerage", "brokerage"));

    EXPECT_THAT(suggest_transfer_pairs(*l.db), IsEmpty());

    // The brokerage row now has a group of its own and drops out of the search, which leaves the
    // savings row as the one candidate.
    EXPECT_EQ(mark_transfers_external(*l.db, {brokerage}), 1);
    const auto suggestions = suggest_transfer_pairs(*l.db);
    ASSERT_EQ(suggestions.size(), 1u);
    // The newest row leads.
    EXPECT_EQ(suggestions[0].left["id"].as_int(), savings);
    EXPECT_EQ(suggestions[0].right["id"].as_int(), checking);
    EXPECT_EQ(suggestions[0].left["account_name"].as_text(), "Savings");
    EXPECT_EQ(suggestions[0].right["account_name"].as_text(), "Checking");
    EXPECT_EQ(suggestions[0].right["merchant"].as_text(), "Transfer");
    // The distance between the dates without a sign, and below the amount without a sign, although
    // the right-hand row is the negative one.
    EXPECT_EQ(suggestions[0].day_difference, 1);
    EXPECT_EQ(suggestions[0].amount_cents, 50000);
}

TEST(TransfersSuggestions, PartnerWithAnotherCandidateBlocksTheSoleOne) {
    // The middle row could be either outflow's other side, so neither outflow is suggested,
    // although each of them has only the middle row as its candidate.
    Ledger l;
    // The middle row lies two days from either outflow, well inside the window, and the two
    // outflows cannot pair with each other because they have the same sign.
    l.row("2026-03-10", -50000, l.account("Checking"));
    l.row("2026-03-12", 50000, l.account("Savings", "savings"));
    l.row("2026-03-14", -50000, l.account("Brokerage", "brokerage"));
    EXPECT_THAT(suggest_transfer_pairs(*l.db), IsEmpty());
}

TEST(TransfersSuggestions, OnlyRowsThatCanBeEachOthersOtherSideAreCandidates) {
    struct Case {
        const char* what;
        const char* second_date;
        std::int64_t second_cents;
        bool same_account;
        bool second_without_account;
        bool suggested;
    };
    // The window is seven days either way from 2026-03-03: 2026-03-10 and 2026-02-24 are still in,
    // 2026-03-11 and 2026-02-23 are out. The remaining cases lie one day apart, so the date cannot
    // be what rules them out.
    const Case cases[] = {
        {"seven days apart", "2026-03-10", 50000, false, false, true},
        {"eight days apart", "2026-03-11", 50000, false, false, false},
        {"seven days earlier", "2026-02-24", 50000, false, false, true},
        {"eight days earlier", "2026-02-23", 50000, false, false, false},
        {"same account", "2026-03-04", 50000, true, false, false},
        {"not the opposite amount", "2026-03-04", 50001, false, false, false},
        {"same direction", "2026-03-04", -50000, false, false, false},
        {"no account", "2026-03-04", 50000, false, true, false},
    };
    for (const auto& c : cases) {
        Ledger l;
        const auto checking = l.account("Checking");
        const auto savings = l.account("Savings", "savings");
        l.row("2026-03-03", -50000, checking);
        std::optional<std::int64_t> second_account = c.same_account ? checking : savings;
        // Pairing by hand accepts a side without an account, but a suggestion needs an account on
        // both sides.
        if (c.second_without_account) second_account = std::nullopt;
        l.row(c.second_date, c.second_cents, second_account);
        EXPECT_EQ(suggest_transfer_pairs(*l.db).size(), c.suggested ? 1u : 0u)
            << "input: " << c.what;
    }
}

TEST(TransfersSuggestions, TheTransferClassDecidesWhichRowsTakePart) {
    struct Case {
        const char* what;
        const char* kind;
        const char* category;  // "" for none
        bool duplicate;
        bool suggested;
    };
    // A row counts as a transfer by its kind or, when the kind is auto, by the category Transfers.
    // Being marked as a duplicate takes it out again even if its kind fits.
    const Case cases[] = {
        {"kind transfer", "transfer", "", false, true},
        {"category Transfers", "auto", "Transfers", false, true},
        {"ordinary income", "income", "", false, false},
        {"another category", "auto", "Groceries", false, false},
        {"soft duplicate", "transfer", "", true, false},
    };
    for (const auto& c : cases) {
        Ledger l;
        l.row("2026-03-03", -50000, l.account("Checking"));
        // Stays empty when the case names no category, so the row is stored without one.
        std::optional<std::int64_t> category;
        if (*c.category) category = l.category_id(c.category);
        const auto in =
            l.row("2026-03-04", 50000, l.account("Savings", "savings"), "In", c.kind, category);
        if (c.duplicate) {
            // A counted copy elsewhere keeps the duplicate's own pairing away.
            const auto counted = l.row("2026-01-01", 7, l.account("Other"), "x", "income");
            // The original it points at is income of a different amount, so it cannot become a
            // partner for the outflow itself.
            l.db->execute("UPDATE transactions SET duplicate_of_id = :c WHERE id = :id",
                          {{":c", counted}, {":id", in}});
        }
        EXPECT_EQ(suggest_transfer_pairs(*l.db).size(), c.suggested ? 1u : 0u)
            << "input: " << c.what;
    }
}

TEST(TransfersSuggestions, WalkIsNewestFirstAndStopsAtTheLimit) {
    Ledger l;
    const auto checking = l.account("Checking");
    const auto savings = l.account("Savings", "savings");
    // The months are inserted as January, March, February, so a walk by id alone would give
    // another order than the walk by date.
    const auto jan_out = l.row("2026-01-05", -100, checking);
    const auto jan_in = l.row("2026-01-06", 100, savings);
    const auto mar_out = l.row("2026-03-05", -300, checking);
    const auto mar_in = l.row("2026-03-05", 300, savings);  // same day: the higher id leads
    const auto feb_out = l.row("2026-02-05", -200, checking);
    const auto feb_in = l.row("2026-02-07", 200, savings);
    using P = std::pair<std::int64_t, std::int64_t>;
    // The leading rows date from 2026-03-05, 2026-02-07 and 2026-01-06, which gives the order. In
    // the February and January pairs the inflow is the newer row and therefore on the left.
    EXPECT_THAT(pairs_of(suggest_transfer_pairs(*l.db)),
                ElementsAre(P{mar_in, mar_out}, P{feb_in, feb_out}, P{jan_in, jan_out}));
    // The limit counts pairs, not rows, and cuts off the oldest ones; zero gives an empty list
    // rather than no limit.
    EXPECT_THAT(pairs_of(suggest_transfer_pairs(*l.db, 2)),
                ElementsAre(P{mar_in, mar_out}, P{feb_in, feb_out}));
    EXPECT_THAT(suggest_transfer_pairs(*l.db, 0), IsEmpty());
}

TEST(TransfersSuggestions, StrongEvidenceNarrowsTheCandidatesToConvincingOnes) {
    struct Case {
        const char* what;
        const char* out_merchant;
        const char* in_date;
        const char* in_merchant;
        bool suggested;
        bool strong;
    };
    // All three pairs are suggested when no evidence is asked for. Asking for it keeps the first,
    // drops the second for being four days apart instead of three, and drops the third because its
    // texts share generic words alone.
    const Case cases[] = {
        {"named account, 3 days", "TRANSFER TO HYSA 1234", "2026-03-06", "TRANSFER FROM CHK HYSA",
         true, true},
        {"named account, 4 days", "TRANSFER TO HYSA 1234", "2026-03-07", "TRANSFER FROM CHK HYSA",
         true, false},
        {"generic words only", "ONLINE TRANSFER TO SAVINGS", "2026-03-04",
         "ONLINE TRANSFER FROM CHECKING", true, false},
    };
    for (const auto& c : cases) {
        Ledger l;
        l.row("2026-03-03", -50000, l.account("Checking"), c.out_merchant);
        l.row(c.in_date, 50000, l.account("Savings", "savings"), c.in_merchant);
        EXPECT_EQ(suggest_transfer_pairs(*l.db).size(), c.suggested ? 1u : 0u)
            << "input: " << c.what;
        // The 40 is the limit on pairs, written out because the flag for strong evidence comes
        // after it.
        EXPECT_EQ(suggest_transfer_pairs(*l.db, 40, true).size(), c.strong ? 1u : 0u)
            << "input: " << c.what;
    }
}

TEST(TransfersSuggestions, StrongEvidenceCanLeaveARowWithOneConvincingCandidate) {
    // Two opposite rows within the window, but only one names the same account: with strong
    // evidence required the other is no candidate, so the pair is unique.
    Ledger l;
    const auto out = l.row("2026-03-03", -50000, l.account("Checking"), "TRANSFER TO HYSA 1234");
    const auto in =
        l.row("2026-03-04", 50000, l.account("HYSA", "savings"), "TRANSFER FROM CHK HYSA");
    l.row("2026-03-05", 50000, l.account("Brokerage", "brokerage"), "ONLINE DEPOSIT");
    // Without the flag both inflows fit the outflow by amount, account and date, so it is
    // ambiguous. The brokerage text shares no telling word with it, which is what removes that row
    // in the next call.
    EXPECT_THAT(suggest_transfer_pairs(*l.db), IsEmpty());
    using P = std::pair<std::int64_t, std::int64_t>;
    EXPECT_THAT(pairs_of(suggest_transfer_pairs(*l.db, 40, true)), ElementsAre(P{in, out}));
}

// ---- bulk and automatic confirmation ----------------------------------------------------------

TEST(TransfersBulk, ConfirmsTheMutualSuggestionsWithTheirNotes) {
    // Two pairs with different amounts, so neither can be taken for a side of the other.
    Ledger l;
    const auto checking = l.account("Checking");
    const auto savings = l.account("Savings", "savings");
    l.row("2026-03-03", -50000, checking);
    l.row("2026-03-04", 50000, savings);
    l.row("2026-03-10", -700, checking);
    l.row("2026-03-10", 700, savings);
    // The return value counts pairs, not rows.
    EXPECT_EQ(pair_suggested_transfers(*l.db), 2);
    EXPECT_EQ(l.count("SELECT COUNT(*) FROM transfer_groups WHERE status = 'confirmed' AND notes = "
                      "'Bulk-confirmed from Quorvanta''s mutually unique transfer suggestions'"),
              2);
    // Confirmed rows are no longer candidates, so a second run finds nothing and does no harm.
    EXPECT_EQ(pair_suggested_transfers(*l.db), 0);
}

TEST(TransfersBulk, AutomaticResolutionPairsOnlyStrongEvidence) {
    Ledger l;
    const auto checking = l.account("Checking");
    const auto hysa = l.account("HYSA", "savings");
    const auto savings = l.account("Savings", "savings");
    // Shares the word hysa with its partner two days later, which is strong evidence.
    const auto hysa_out = l.row("2026-03-03", -50000, checking, "TRANSFER TO HYSA 1234");
    const auto hysa_in = l.row("2026-03-05", 50000, hysa, "TRANSFER FROM CHK HYSA");
    // Fits its partner in amount, account and date, but the texts share nothing beyond generic
    // words.
    l.row("2026-03-03", -20000, checking, "ONLINE TRANSFER TO SAVINGS");
    l.row("2026-03-04", 20000, savings, "ONLINE TRANSFER FROM CHECKING");

    const auto result = auto_reconcile_transfers(*l.db, "2026-03-20");
    // One pair, no one-sided payment and two rows resolved, the two sides of that pair.
    EXPECT_EQ(result, (TransferResolution{1, 0, 2}));
    // There is no filter because one group is expected in the whole ledger.
    const auto group = l.db->query_one(
        "SELECT g.notes, group_concat(m.transaction_id) AS ids FROM transfer_groups AS g "
        "JOIN transfer_group_members AS m ON m.group_id = g.id GROUP BY g.id");
    ASSERT_TRUE(group);
    EXPECT_EQ((*group)["notes"].as_text(),
              "Automatically confirmed from mutually unique transfer evidence.");
    // SQLite does not promise the order in which group_concat joins the ids, so both orders are
    // accepted.
    EXPECT_THAT((*group)["ids"].as_text(),
                ::testing::AnyOf(std::to_string(hysa_out) + "," + std::to_string(hysa_in),
                                 std::to_string(hysa_in) + "," + std::to_string(hysa_out)));
    // The generic pair stays a suggestion for the owner.
    EXPECT_EQ(suggest_transfer_pairs(*l.db).size(), 1u);
}

// ---- marking external -------------------------------------------------------------------------

TEST(TransfersExternal, RefusesEmptyAndOversizedRequests) {
    Ledger l;
    const auto checking = l.account("Checking");
    std::vector<std::int64_t> many;
    // The amounts run from 1 to 101 cents, all of them outflows from one account.
    for (int i = 0; i < 101; ++i) many.push_back(l.row("2026-03-01", -(i + 1), checking));
    // A list of 101 ids with 100 different rows: the limit applies after repeats are removed, so
    // this request must pass.
    std::vector<std::int64_t> hundred_with_repeats(many.begin(), many.begin() + 100);
    hundred_with_repeats.push_back(many[0]);

    EXPECT_EQ(refusal_of([&] { mark_transfers_external(*l.db, {}); }),
              "Select at least one one-sided transfer.");
    EXPECT_EQ(refusal_of([&] { mark_transfers_external(*l.db, many); }),
              "Resolve at most 100 transfers at a time.");
    // Also shows that the oversized request before it wrote nothing, since a row marked there
    // would now be refused as already paired.
    EXPECT_EQ(mark_transfers_external(*l.db, hundred_with_repeats), 100);
    EXPECT_EQ(l.count("SELECT COUNT(*) FROM transfer_groups WHERE status = 'external' AND notes = "
                      "'Bulk-confirmed as a one-sided external transfer'"),
              100);
}

// ---- month reopening --------------------------------------------------------------------------

TEST(TransfersMonthReopen, GroupChangesReopenTheMonthsOfEveryMember) {
    Ledger l;
    // The pair spans two months, February and March, so each step can show which member's month
    // was reopened. January has no member and must stay closed throughout.
    const auto out = l.row("2026-02-27", -50000, l.account("Checking"));
    const auto in = l.row("2026-03-02", 50000, l.account("Savings", "savings"));
    // Closes all three months afresh. The old rows are deleted first, so a month that is still
    // closed from the step before is not inserted twice.
    auto close = [&] {
        l.db->execute("DELETE FROM month_reconciliations");
        for (const char* month : {"2026-01", "2026-02", "2026-03"}) {
            l.db->execute("INSERT INTO month_reconciliations (month) VALUES (:m)", {{":m", month}});
        }
    };
    // Lists the months that are still closed; a reopened month is one whose row has gone.
    auto closed = [&] {
        std::vector<std::string> months;
        for (const auto& r :
             l.db->query("SELECT month FROM month_reconciliations ORDER BY month")) {
            months.push_back(r["month"].as_text());
        }
        return months;
    };

    close();
    const auto group = pair_transfers(*l.db, {out, in});
    EXPECT_THAT(closed(), ElementsAre("2026-01")) << "pairing marks both members";

    close();
    // Deleted with plain SQL, without a call to a transfer function, so the reopening has to
    // follow from the change to the data itself.
    l.db->execute("DELETE FROM transfer_group_members WHERE transaction_id = :id", {{":id", in}});
    EXPECT_THAT(closed(), ElementsAre("2026-01")) << "losing one member breaks both sides";

    close();
    // The outflow is the last member by now, so deleting the group touches February and leaves
    // March closed.
    l.db->execute("DELETE FROM transfer_groups WHERE id = :g", {{":g", group}});
    EXPECT_THAT(closed(), ElementsAre("2026-01", "2026-03")) << "the remaining member's month";
}

TEST(TransfersMonthReopen, RolledBackPairingKeepsTheMonthClosed) {
    Ledger l;
    const auto out = l.row("2026-02-27", -50000, l.account("Checking"));
    const auto in = l.row("2026-02-28", 50000, l.account("Savings", "savings"));
    l.db->execute("INSERT INTO month_reconciliations (month) VALUES ('2026-02')");
    // Fixes the rows and the closed month, so the rollback below takes back the pairing and
    // nothing else.
    l.commit();
    pair_transfers(*l.db, {out, in});
    l.db->rollback();
    // Reopening the month belongs to the same transaction as the pairing: when the group is
    // undone, the month is closed again as well.
    EXPECT_EQ(l.count("SELECT COUNT(*) FROM month_reconciliations WHERE month = '2026-02'"), 1);
    EXPECT_EQ(l.count("SELECT COUNT(*) FROM transfer_groups"), 0);
}
