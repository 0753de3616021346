/*
 * Exercises the rule that turns a card payment into a one-sided external transfer when the card's
 * own feed shows no transactions to pair it with. Each test starts from an empty ledger, lets
 * map_card write a connection, a card account and the mapping between them, adds payment rows, and
 * then runs the rule with 2026-03-20 passed in as today. Most checks read the returned count; the
 * first and last tests also read the groups that were written.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "ledger/transfers/transfers.hpp"
#include "ledger/transfers/transfers_support.hpp"

using namespace quorvanta;
using namespace quorvanta::ledger;
using transfer_tests::Ledger;

namespace {

// The defaults describe a feed under which the rule confirms a payment: open, synced, no error, an
// active credit card and no reported transaction. A test changes just the fields it is about, so
// an expected refusal can be traced to that change.
struct CardFeed {
    const char* institution = "Discover";
    const char* account_name = "Discover it";
    const char* card_kind = "credit_card";
    bool card_active = true;
    const char* status = "open";
    std::optional<std::string> last_sync_at = "2026-03-01 08:00:00";
    const char* last_error = "";
    std::optional<std::string> last_transaction_date = std::nullopt;
    const char* ledger_name = "Card";
};

// Writes the connection first, then the card account, then the mapping that refers to both ids.
// The number n keeps several feeds in one ledger apart. Its last digit fills the 64th character of
// the fingerprint and of the account key, so 1 and 2 differ but 1 and 11 would get the same
// values.
void map_card(Ledger& l, const CardFeed& feed, int n = 1) {
    l.db->execute(R"sql(
        INSERT INTO simplefin_connections (connection_key, access_url_fingerprint,
                                           access_url_ciphertext)
        VALUES (:key, :fingerprint, 'x'))sql",
                  {{":key", "connection-" + std::to_string(n)},
                   {":fingerprint", std::string(63, 'a') + std::to_string(n % 10)}});
    // Read before the account is inserted, because that insert moves the last row id on to the
    // account.
    const auto connection = l.db->last_insert_rowid();
    const auto card = l.account(feed.ledger_name, feed.card_kind, feed.card_active);
    l.db->execute(R"sql(
        INSERT INTO simplefin_accounts (connection_id, account_key, simplefin_account_id,
            institution_name, account_name, status, ledger_account_id, last_sync_at, last_error,
            last_transaction_date)
        VALUES (:connection, :key, :id, :institution, :name, :status, :card, :synced, :error,
                :last_date))sql",
                  {{":connection", connection},
                   {":key", std::string(63, 'k') + std::to_string(n % 10)},
                   {":id", "acct-" + std::to_string(n)},
                   {":institution", feed.institution},
                   {":name", feed.account_name},
                   {":status", feed.status},
                   {":card", card},
                   {":synced", feed.last_sync_at},
                   {":error", feed.last_error},
                   {":last_date", feed.last_transaction_date}});
}

}  // namespace

// With today at 2026-03-20, a payment of 2026-03-15 is exactly five days old and is confirmed,
// while one of 2026-03-16 is four days old and has to wait.
TEST(TransfersDiscover, PaymentBecomesOneSidedOnceTheGraceHasPassed) {
    struct Case {
        const char* date;
        bool confirmed;
    };
    // Today is 2026-03-20; the grace is five days.
    const Case cases[] = {
        {"2026-03-14", true}, {"2026-03-15", true}, {"2026-03-16", false}, {"2026-03-20", false}};
    for (const auto& c : cases) {
        Ledger l;
        map_card(l, CardFeed{});
        // The kind is auto, so it is the category Transfers that makes this row a transfer; the
        // other tests set the kind instead.
        const auto payment = l.row(c.date, -35000, l.account("Checking"), "DISCOVER E-PAYMENT",
                                   "auto", l.category_id("Transfers"));
        EXPECT_EQ(auto_confirm_uncovered_discover_payments(*l.db, "2026-03-20"),
                  c.confirmed ? 1 : 0)
            << "input: " << c.date;
        // A payment still inside the grace has no group to look up.
        if (!c.confirmed) continue;
        const auto group = l.db->query_one(
            "SELECT g.status, g.notes, m.role FROM transfer_groups AS g JOIN "
            "transfer_group_members AS m ON m.group_id = g.id WHERE m.transaction_id = :id",
            {{":id", payment}});
        ASSERT_TRUE(group) << "input: " << c.date;
        EXPECT_EQ((*group)["status"].as_text(), "external");
        EXPECT_EQ((*group)["role"].as_text(), "external");
        EXPECT_EQ((*group)["notes"].as_text(), std::string(DISCOVER_ONE_SIDED_NOTES));
    }
}

// The defaults plus one deviation per case. An error of blanks and a tab counts as no error, while
// a missing sync time or any reported transaction date stops the rule, even a date as old as the
// payment itself.
TEST(TransfersDiscover, OnlyAMappedSyncedCardWithoutActivityCountsAsUncovered) {
    struct Case {
        const char* what;
        CardFeed feed;
        bool confirms;
    };
    // Applies a change to a fresh default feed and returns the result, so each case can be written
    // inside the table without affecting the next.
    auto feed = [](auto change) {
        CardFeed f;
        change(f);
        return f;
    };
    const Case cases[] = {
        {"the plain case", CardFeed{}, true},
        {"named only in the ledger", feed([](CardFeed& f) {
             // Neither feed name mentions Discover here; the ledger account's name alone does, and
             // in capitals, so all of the match rests on that name.
             f.institution = "Bridge Bank";
             f.account_name = "Card";
             f.ledger_name = "My DISCOVER card";
         }),
         true},
        {"a blank error", feed([](CardFeed& f) { f.last_error = "  \t"; }), true},
        {"the card reports activity",
         feed([](CardFeed& f) { f.last_transaction_date = "2026-03-01"; }), false},
        {"never synced", feed([](CardFeed& f) { f.last_sync_at = std::nullopt; }), false},
        {"an error", feed([](CardFeed& f) { f.last_error = "Login required"; }), false},
        {"closed", feed([](CardFeed& f) { f.status = "closed"; }), false},
        {"not a card account", feed([](CardFeed& f) { f.card_kind = "checking"; }), false},
        {"inactive card account", feed([](CardFeed& f) { f.card_active = false; }), false},
        {"another issuer", feed([](CardFeed& f) {
             // The ledger account keeps its default name, Card, so the word Discover appears in
             // none of the three names.
             f.institution = "Chase";
             f.account_name = "Sapphire";
         }),
         false},
    };
    for (const auto& c : cases) {
        Ledger l;
        map_card(l, c.feed);
        l.row("2026-03-01", -35000, l.account("Checking"), "DISCOVER E-PAYMENT");
        EXPECT_EQ(auto_confirm_uncovered_discover_payments(*l.db, "2026-03-20"), c.confirms ? 1 : 0)
            << "input: " << c.what;
    }
}

TEST(TransfersDiscover, AnyActiveDiscoverFeedWithActivityStopsTheRule) {
    Ledger l;
    map_card(l, CardFeed{}, 1);
    CardFeed second;
    second.ledger_name = "Second card";
    // The first feed alone would let the rule confirm. This second one reports a transaction from
    // before the payment, which is enough to hold the rule back for the whole ledger.
    second.last_transaction_date = "2026-02-27";
    map_card(l, second, 2);
    l.row("2026-03-01", -35000, l.account("Checking"), "DISCOVER E-PAYMENT");
    EXPECT_EQ(auto_confirm_uncovered_discover_payments(*l.db, "2026-03-20"), 0);
}

TEST(TransfersDiscover, OnlyUnpairedCashAccountPaymentsToDiscoverQualify) {
    struct Case {
        const char* what;
        const char* account_kind;
        std::int64_t cents;
        const char* merchant;
        const char* kind;
        bool confirmed;
    };
    // The merchant text needs both the word discover and the word payment, in either case and in
    // any order. The first three rows differ in paying account and wording and pass; each later
    // row breaks one condition.
    const Case cases[] = {
        {"checking", "checking", -35000, "DISCOVER E-PAYMENT", "transfer", true},
        {"savings", "savings", -35000, "discover card payment", "transfer", true},
        {"cash", "cash", -35000, "Payment to Discover", "transfer", true},
        {"brokerage account", "brokerage", -35000, "DISCOVER E-PAYMENT", "transfer", false},
        {"money in", "checking", 35000, "DISCOVER E-PAYMENT", "transfer", false},
        {"no payment word", "checking", -35000, "DISCOVER BANK XFER", "transfer", false},
        {"no discover word", "checking", -35000, "CHASE E-PAYMENT", "transfer", false},
        {"not a transfer", "checking", -35000, "DISCOVER E-PAYMENT", "expense", false},
    };
    for (const auto& c : cases) {
        Ledger l;
        map_card(l, CardFeed{});
        // No category is given, so the expense case is not a transfer by its category either.
        l.row("2026-03-01", c.cents, l.account("Paying account", c.account_kind), c.merchant,
              c.kind);
        EXPECT_EQ(auto_confirm_uncovered_discover_payments(*l.db, "2026-03-20"),
                  c.confirmed ? 1 : 0)
            << "input: " << c.what;
    }
}

TEST(TransfersDiscover, PaymentsAreConfirmedOldestFirstAndCountInTheResolution) {
    Ledger l;
    map_card(l, CardFeed{});
    const auto checking = l.account("Checking");
    // Inserted before the older payment, so that order by id and order by date disagree and the
    // check below can tell them apart.
    const auto later = l.row("2026-03-02", -100, checking, "DISCOVER E-PAYMENT");
    const auto earlier = l.row("2026-02-02", -200, checking, "DISCOVER E-PAYMENT");
    // A payment that already belongs to a group must be neither confirmed again nor counted.
    pair_transfers(*l.db, {l.row("2026-03-01", -300, checking, "DISCOVER E-PAYMENT")}, true);
    // No pairs, two one-sided payments and two rows resolved in all; the payment grouped by hand
    // adds nothing.
    EXPECT_EQ(auto_reconcile_transfers(*l.db, "2026-03-20"), (TransferResolution{0, 2, 2}));
    // Group ids rise in the order of creation, so they show which payment was handled first. The
    // filter on the notes leaves out the group made by hand above, which was given none.
    const auto order = l.db->query(
        "SELECT m.transaction_id FROM transfer_group_members AS m JOIN transfer_groups AS g "
        "ON g.id = m.group_id WHERE g.notes LIKE 'Automatically%' ORDER BY g.id");
    ASSERT_EQ(order.size(), 2u);
    EXPECT_EQ(order[0][0].as_int(), earlier);
    EXPECT_EQ(order[1][0].as_int(), later);
}
