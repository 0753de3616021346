/*
 * Seeds ledger rows into a throwaway profile and checks how they become review cards, how cards
 * are dismissed and restored, and how the web routes answer. Raw issues are found first, and those
 * about the same transaction are merged into one card, so totals count cards while fingerprints
 * are read from the raw issues. A dismissal needs an issue's key together with its current
 * fingerprint, a digest of the evidence, and stops applying when that evidence changes. The date
 * is pinned because several checks depend on the age or month of a row. Tests commit their writes
 * before they build the inbox or use the client.
 */
#include "insights/quality/quality_inbox.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "insights/ledger_seed.hpp"
#include "ledger/transactions/transactions_fixture.hpp"

using namespace quorvanta;
using namespace quorvanta::insights::quality;
using quorvanta::testing::PinnedToday;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;
using testing_support::only_flash;
using testing_support::seed;
using testing_support::SeedRow;

namespace {

// The same date feeds the clock pin and the direct inbox build, so results from the routes and
// from build() can be compared.
constexpr const char* TODAY = "2024-06-15";

// Member order matters: the date is pinned before the profile is created, and the connection is
// opened from a finished profile and closed before it is destroyed.
struct Inbox {
    PinnedToday pinned{TODAY};
    TestProfile profile;
    std::unique_ptr<Db> db = profile.db();

    std::int64_t row(SeedRow r) { return seed(*db, r); }
    // Safe to call when nothing is open. Rows from row() may still sit in a transaction; build()
    // and thin_investment() both end it, so the tests that use the client have committed their
    // rows by then.
    void commit() {
        if (db->in_transaction()) db->commit();
    }
    QualityInbox build(bool include_dismissed = false) {
        commit();
        return build_quality_inbox(*db, TODAY, include_dismissed);
    }
    // The pointer refers into the inbox passed in, so that inbox must be a named variable that
    // outlives it. A missing key gives nullptr, which tests have to check before using the card.
    const QualityCard* card(const QualityInbox& inbox, const std::string& key) {
        for (const auto& c : inbox.issues) {
            if (c.issue.key == key) return &c;
        }
        return nullptr;
    }
    // A retirement account with one dated balance: an advisory the owner may dismiss.
    std::int64_t thin_investment(std::int64_t balance_cents) {
        db->execute(R"sql(
            INSERT INTO accounts (name, kind, include_in_retirement) VALUES ('Roth', 'retirement', 1))sql");
        const std::int64_t id = db->last_insert_rowid();
        db->execute(R"sql(
            INSERT INTO account_balance_snapshots (account_id, as_of_date, balance_cents)
            VALUES (:id, '2024-05-31', :cents))sql",
                    {{":id", id}, {":cents", balance_cents}});
        commit();
        return id;
    }
    // Expects a query that returns a single integer, such as COUNT(*).
    std::int64_t count(const std::string& sql) { return db->scalar(sql).as_int(); }
};

// Keeps the order of the cards, so an ElementsAre check on the result also checks the sorting. The
// keys are copied, which makes it fine to pass a temporary inbox.
std::vector<std::string> card_keys(const QualityInbox& inbox) {
    std::vector<std::string> keys;
    for (const auto& c : inbox.issues) keys.push_back(c.issue.key);
    return keys;
}

}  // namespace

TEST(QualityFingerprint, IsTheDigestOfCompactSortedJsonWithAsciiEscapes) {
    // é, DEL, a newline, a character beyond U+FFFF and a slash: escaped, short-escaped and kept.
    const Evidence evidence = {
        {"merchant", Value(std::string("Caf\xc3\xa9\x7f\n\xf0\x9f\x98\x80/"))},
        {"amount_cents", Value(-1250)},
        {"account", Value()}};
    const std::string text =
        R"({"account":null,"amount_cents":-1250,"merchant":"Caf\u00e9\u007f\n\ud83d\ude00/"})";
    EXPECT_EQ(_fingerprint(evidence), crypto::sha256_hex(text));
    // The same data with raw UTF-8 bytes must give a different digest, which shows that the hash
    // is taken over the escaped text.
    EXPECT_NE(_fingerprint(evidence),
              crypto::sha256_hex(R"({"account":null,"amount_cents":-1250,"merchant":"Café)"
                                 "\x7f\\n\xf0\x9f\x98\x80/\"}"));
}

TEST(QualityLinks, FormEncodeTheMonthAndSearchAndLeaveOutEmptyParameters) {
    // Form encoding turns spaces into plus signs and writes é as its two UTF-8 bytes, %C3%A9. The
    // slash is escaped too, since it is part of a value and not of the path.
    EXPECT_EQ(_url("2024-03", "Corner Shop & Co/é"),
              "/transactions?month=2024-03&q=Corner+Shop+%26+Co%2F%C3%A9");
    EXPECT_EQ(_url("", "x"), "/transactions?q=x");
    // With both parameters empty, the question mark is dropped as well.
    EXPECT_EQ(_url("", ""), "/transactions");
}

TEST(QualityInbox, AnUncategorizedPendingRowIsOneCardBuiltFromItsPendingIssue) {
    Inbox t;
    // The row has no category and is still pending, so two separate checks fire on it.
    const auto id =
        t.row({.posted_date = "2024-05-02", .merchant = "Corner Shop", .status = "pending"});
    const QualityInbox inbox = t.build();
    ASSERT_EQ(inbox.issues.size(), 1u);
    const QualityCard& card = inbox.issues[0];
    EXPECT_EQ(card.issue.key, "transaction:pending:" + std::to_string(id));
    // The pending issue leads the card and gives it key and title; the missing category is the one
    // related check. The subissues include the leading issue, hence 2 below.
    EXPECT_EQ(card.issue.title, "Clear or correct Corner Shop + 1 related check");
    EXPECT_EQ(card.subissues.size(), 2u);
    EXPECT_THAT(card.kinds, ElementsAre("ledger"));
    EXPECT_EQ(card.issue.source, "Transaction #" + std::to_string(id));
    EXPECT_FALSE(card.issue.dismissible);
    // The total counts merged cards, so it is 1 although raw_issues holds both findings.
    EXPECT_EQ(inbox.total, 1);
    EXPECT_EQ(inbox.counts.at("blocking"), 1);
    EXPECT_EQ(inbox.raw_issues.size(), 2u);
}

TEST(QualityInbox, AnUncategorizedRowProposedByAnImportReviewCarriesTheReviewsButtons) {
    Inbox t;
    const auto id = t.row({.posted_date = "2024-05-02", .merchant = "Corner Shop"});
    // The candidate id ties the queued import to the seeded row, so the import review and the
    // missing category end up on one card.
    t.db->execute(R"sql(
        INSERT INTO reconciliation_queue (external_id, posted_date, merchant, amount_cents, source,
                                          candidate_transaction_id, score)
        VALUES ('csv:x', '2024-05-02', 'CORNER SHOP', -1250, 'csv:bank.csv', :id, 91))sql",
                  {{":id", id}});
    const QualityInbox inbox = t.build();
    ASSERT_EQ(inbox.issues.size(), 1u);
    const QualityCard& card = inbox.issues[0];
    EXPECT_EQ(card.issue.severity, "blocking");
    EXPECT_THAT(card.kinds, ElementsAre("imports", "ledger"));
    ASSERT_EQ(card.actions.size(), 2u);
    EXPECT_EQ(card.actions[0].label, "Merge");
    EXPECT_EQ(card.actions[1].label, "Keep separate");
    // The action carries a fingerprint, so the button can be tied to the evidence it was shown
    // with.
    EXPECT_TRUE(card.actions[0].fingerprint.has_value());
    // The source line joins the transaction, the queue row and its score. Review #1 relies on this
    // being the first row in the queue table.
    EXPECT_EQ(card.issue.source,
              "Transaction #" + std::to_string(id) + " · Import review #1 · 91% match");
    EXPECT_EQ(card.links.size(), 2u);
}

TEST(QualityInbox, ReceiptPlaceholdersWaitForTheCurrentMonthsImport) {
    Inbox t;
    // Both rows have a category, so the missing-category check stays out of the result. This one
    // falls in June, the month of the pinned date, and its bank charge may still arrive; the May
    // row below no longer has that excuse.
    t.row({.posted_date = "2024-06-03",
           .merchant = "Market",
           .category = "Groceries",
           .source = "receipt",
           .status = "pending"});
    const auto old = t.row({.posted_date = "2024-05-20",
                            .merchant = "Market",
                            .category = "Groceries",
                            .source = "receipt",
                            .status = "pending"});
    const QualityInbox inbox = t.build();
    EXPECT_THAT(card_keys(inbox), ElementsAre("transaction:pending:" + std::to_string(old)));
    EXPECT_EQ(inbox.issues[0].issue.title, "Match the receipt charge for Market");
}

TEST(QualityInbox, AYoungTransferWaitsUnlessAPairIsSuggested) {
    Inbox t;
    // June 12 is three days before the pinned date, too recent to be reported on its own. The
    // category is set so that no other check adds a card.
    const auto out = t.row({.posted_date = "2024-06-12",
                            .merchant = "Transfer to savings",
                            .amount_cents = -50000,
                            .category = "Transfers",
                            .account = "Checking"});
    EXPECT_TRUE(t.build().issues.empty()) << "three days old without a suggested pair";
    // The opposite amount on the same day in another account makes a suggested pair, which
    // overrides the waiting time. The card is filed under the outgoing row.
    const auto in = t.row({.posted_date = "2024-06-12",
                           .merchant = "Transfer from checking",
                           .amount_cents = 50000,
                           .category = "Transfers",
                           .account = "Savings"});
    const QualityInbox inbox = t.build();
    const QualityCard* card = t.card(inbox, "transfer:unpaired:" + std::to_string(out));
    ASSERT_NE(card, nullptr);
    ASSERT_EQ(card->actions.size(), 2u);
    EXPECT_EQ(card->actions[0].label, "Pair with Savings");
    // The form sends the same field name twice, once for each side, so the fields are a list of
    // pairs and not a map. Their order is not checked.
    EXPECT_THAT(card->actions[0].fields,
                UnorderedElementsAre(Pair("transaction_id", std::to_string(in)),
                                     Pair("transaction_id", std::to_string(out))));
    EXPECT_EQ(card->actions[1].label, "Mark as external transfer");
}

TEST(QualityInbox, CardsSortBySeverityThenDateThenKey) {
    Inbox t;
    // The investment's balance is dated May 31, later than both rows, yet its card comes last
    // because severity is compared before the date. The newer transaction is seeded before the
    // older one, so insertion order can't produce the expected result.
    const auto account = t.thin_investment(100000);
    const auto newer = t.row({.posted_date = "2024-05-20", .merchant = "B"});
    const auto older = t.row({.posted_date = "2024-04-20", .merchant = "A"});
    EXPECT_THAT(card_keys(t.build()),
                ElementsAre("transaction:uncategorized:" + std::to_string(older),
                            "transaction:uncategorized:" + std::to_string(newer),
                            "investment:basis:" + std::to_string(account)));
}

TEST(QualityDismissals, AnAdvisoryStaysDismissedOnlyWhileItsEvidenceIsUnchanged) {
    Inbox t;
    const auto account = t.thin_investment(100000);
    const std::string key = "investment:basis:" + std::to_string(account);
    QualityInbox inbox = t.build();
    ASSERT_EQ(inbox.total, 1);
    // The fingerprint must come from the build just made. Index 0 is certain because the inbox
    // holds a single issue.
    dismiss_quality_issue(*t.db, key, inbox.raw_issues[0].fingerprint, "  Opened last month  ");
    t.commit();
    inbox = t.build();
    EXPECT_EQ(inbox.total, 0);
    EXPECT_TRUE(inbox.issues.empty());
    EXPECT_EQ(inbox.dismissed_count, 1);
    // Asking for dismissed items lists the card again with its trimmed reason, but the total still
    // leaves it out.
    inbox = t.build(true);
    ASSERT_EQ(inbox.issues.size(), 1u);
    EXPECT_TRUE(inbox.issues[0].issue.dismissed);
    EXPECT_EQ(inbox.issues[0].issue.dismissal_reason, "Opened last month");
    EXPECT_EQ(inbox.total, 0);

    // A changed balance is new evidence: the issue reopens while the dismissal row stays.
    t.db->execute("UPDATE account_balance_snapshots SET balance_cents = 120000");
    inbox = t.build();
    EXPECT_EQ(inbox.total, 1);
    EXPECT_FALSE(inbox.raw_issues[0].dismissed);
    EXPECT_EQ(t.count("SELECT COUNT(*) FROM quality_dismissals"), 1);
    // Dismissing again with the new fingerprint replaces the stored row for this key, so the count
    // stays at 1.
    dismiss_quality_issue(*t.db, key, inbox.raw_issues[0].fingerprint, "");
    t.commit();
    EXPECT_EQ(t.build().total, 0);
    EXPECT_EQ(t.count("SELECT COUNT(*) FROM quality_dismissals"), 1);

    EXPECT_TRUE(restore_quality_issue(*t.db, key));
    // The second call finds nothing to remove and reports false.
    EXPECT_FALSE(restore_quality_issue(*t.db, key));
    t.commit();
    EXPECT_EQ(t.build().total, 1);
    // Two dismissals and one effective restore make three entries; the restore that found nothing
    // adds none.
    EXPECT_EQ(t.count("SELECT COUNT(*) FROM audit_log WHERE entity_type = 'quality_issue'"), 3);
}

TEST(QualityPage, RefusedDismissalsChangeNothing) {
    Inbox t;
    const auto id = t.row({.posted_date = "2024-05-02", .merchant = "Corner Shop"});
    const auto account = t.thin_investment(100000);
    const QualityInbox inbox = t.build();
    std::string blocking_fingerprint, advisory_fingerprint;
    // The conditional picks which string to assign to. The inbox holds one blocking issue and one
    // advisory, so neither value is overwritten.
    for (const auto& issue : inbox.raw_issues) {
        (issue.severity == "blocking" ? blocking_fingerprint : advisory_fingerprint) =
            issue.fingerprint;
    }
    auto client = t.profile.client();
    client.get("/quality");
    struct Case {
        std::string key, fingerprint, sentence;
    };
    const std::string changed =
        "That review item changed. Refresh and review its current evidence.";
    // The cases are a blocking issue with its correct fingerprint, an advisory with a different
    // one, an unknown key with a fingerprint that exists, and an empty form. The last three share
    // one message, so the answer doesn't tell an unknown item from a changed one.
    const Case cases[] = {
        {"transaction:uncategorized:" + std::to_string(id), blocking_fingerprint,
         "This item must be resolved in its source record and cannot be dismissed."},
        {"investment:basis:" + std::to_string(account), std::string(64, '0'), changed},
        {"investment:basis:999", advisory_fingerprint, changed},
        {"", "", changed},
    };
    for (const auto& c : cases) {
        const auto res =
            client.post("/quality/dismiss", {{"issue_key", c.key}, {"fingerprint", c.fingerprint}});
        EXPECT_EQ(res.header("Location"), "/quality") << "key: " << c.key;
        // Following the redirect shows the flash message; the key is added to the failure text
        // because the cases run in one loop.
        EXPECT_EQ(only_flash(client.follow(res)), "error: " + c.sentence) << "key: " << c.key;
    }
    EXPECT_EQ(t.count("SELECT COUNT(*) FROM quality_dismissals"), 0);
    EXPECT_EQ(t.count("SELECT COUNT(*) FROM audit_log WHERE entity_type = 'quality_issue'"), 0);
}

TEST(QualityPage, DismissRestoreAndTheCountAnswerThroughTheirRoutes) {
    Inbox t;
    t.row({.posted_date = "2024-05-02", .merchant = "Corner Shop"});
    const auto account = t.thin_investment(100000);
    const std::string key = "investment:basis:" + std::to_string(account);
    auto client = t.profile.client();
    client.get("/quality");
    auto count = client.get("/quality/count");
    EXPECT_EQ(count.header("Cache-Control"), "no-store");
    EXPECT_EQ(nlohmann::json::parse(count.body), nlohmann::json({{"count", 2}}));

    // The kind filter narrows the cards on the page, but the headline total still counts both.
    const auto filtered = client.get("/quality?kind=investments");
    EXPECT_THAT(filtered.body, HasSubstr("Add another balance for Roth"));
    EXPECT_THAT(filtered.body, ::testing::Not(HasSubstr("Categorize Corner Shop")));
    EXPECT_THAT(filtered.body, HasSubstr("<strong class=\"quality-total\">2</strong>"));

    std::string fingerprint;
    // The loop binds to a member of the temporary inbox, which keeps that whole inbox alive until
    // the loop ends.
    for (const auto& issue : t.build().raw_issues) {
        if (issue.key == key) fingerprint = issue.fingerprint;
    }
    // The spaces around the key are trimmed before the lookup, and a reason of 600 characters is
    // cut to 500 when stored.
    auto res = client.post("/quality/dismiss", {{"issue_key", " " + key + " "},
                                                {"fingerprint", fingerprint},
                                                {"reason", std::string(600, 'r')}});
    EXPECT_EQ(res.header("Location"), "/quality");
    EXPECT_EQ(only_flash(client.follow(res)),
              "success: Advisory dismissed for its current evidence. A material change will "
              "reopen it.");
    EXPECT_EQ(t.db->scalar("SELECT length(reason) FROM quality_dismissals").as_int(), 500);
    EXPECT_EQ(nlohmann::json::parse(client.get("/quality/count").body)["count"], 1);

    // The second round has nothing left to restore, yet the route gives the same answer, so
    // sending the form twice is harmless. Both go back to the view that includes dismissed items.
    for (int i = 0; i < 2; ++i) {
        res = client.post("/quality/restore", {{"issue_key", key}});
        EXPECT_EQ(res.header("Location"), "/quality?dismissed=yes");
        EXPECT_EQ(only_flash(client.follow(res)), "success: Review item restored.");
    }
    EXPECT_EQ(nlohmann::json::parse(client.get("/quality/count").body)["count"], 2);
}

TEST(QualityDismissals, OnlyIncludedButUncountedPriceObservationsMayBeDismissed) {
    Inbox t;
    t.db->execute(R"sql(
        INSERT INTO receipts (file_path, file_sha256, original_filename, merchant, purchase_date)
        VALUES ('a.pdf', 'aa', 'a.pdf', 'Market', '2024-05-03'))sql");
    const std::int64_t receipt = t.db->last_insert_rowid();
    // Three lines that differ only in price status: review must be resolved, included is an
    // advisory, and excluded raises no issue.
    for (const char* status : {"review", "included", "excluded"}) {
        t.db->execute(R"sql(
            INSERT INTO receipt_items (receipt_id, raw_name, normalized_name, line_total_cents,
                                       price_status)
            VALUES (:receipt, 'Milk', 'milk', 399, :status))sql",
                      {{":receipt", receipt}, {":status", status}});
    }
    const QualityInbox inbox = t.build();
    // The pointers refer into inbox.raw_issues, so inbox must stay alive and unchanged while they
    // are used. Later dismissals write to the database and leave this snapshot as it is.
    std::map<std::string, const QualityIssue*> prices;
    for (const auto& issue : inbox.raw_issues) {
        if (issue.kind == "prices") prices[issue.evidence.at("status").as_text()] = &issue;
    }
    ASSERT_EQ(prices.size(), 2u) << "excluded lines are not listed";
    EXPECT_EQ(prices.at("review")->severity, "review");
    EXPECT_EQ(prices.at("included")->severity, "advisory");
    EXPECT_EQ(prices.at("review")->title, "Curate milk from Market");
    try {
        dismiss_quality_issue(*t.db, prices.at("review")->key, prices.at("review")->fingerprint,
                              "");
        // Reached only when the call fails to throw, which would otherwise let the test pass in
        // silence.
        ADD_FAILURE() << "a review observation was dismissed";
    } catch (const ValidationError& e) {
        EXPECT_STREQ(e.what(),
                     "This item must be resolved in its source record and cannot be dismissed.");
    }
    dismiss_quality_issue(*t.db, prices.at("included")->key, prices.at("included")->fingerprint,
                          "Bought abroad");
    t.commit();
    // The single row belongs to the included line; the refused attempt stored nothing.
    EXPECT_EQ(t.count("SELECT COUNT(*) FROM quality_dismissals"), 1);
}
