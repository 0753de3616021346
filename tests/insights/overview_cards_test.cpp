// The overview's bank and receipt health cards, the setup-readiness cards and the
// profile-completeness cards over seeded profiles.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "insights/overview_health.hpp"
#include "insights/profile_completeness.hpp"
#include "insights/setup_readiness.hpp"
#include "support/test_profile.hpp"

using namespace quorvanta;
using namespace quorvanta::insights;

namespace {

// The shared fixture opens one profile database per test. Helpers insert rows and the tests then
// compare whole card texts, so a change of wording or separator in a card shows up here.
class Cards : public ::testing::Test {
protected:
    // The overrides have to arrive through the constructor because profile_ is built in the
    // initialiser list, before a test body runs.
    explicit Cards(nlohmann::json overrides = nlohmann::json::object())
        : profile_(std::move(overrides)), db_(profile_.db()) {}
    // The pin is set through a free function and would outlive the fixture object, so it is
    // cleared here whether or not the test set one.
    void TearDown() override { clock::pin(std::nullopt); }

    Db& db() { return *db_; }
    // A write that leaves a transaction open is committed at once, so another connection from
    // profile_.db() can see the rows. The check on in_transaction() avoids a commit when nothing
    // is open.
    void sql(const std::string& text, const Params& params = {}) {
        db().execute(text, params);
        if (db().in_transaction()) db().commit();
    }
    // The extra columns and values are spliced into the statement as raw SQL, so both must start
    // with a comma and agree in number. With ", active" and ", 0" the text becomes INSERT INTO
    // accounts (name, active) VALUES (:name, 0).
    std::int64_t account(const std::string& name, const std::string& columns = "",
                         const std::string& values = "") {
        sql("INSERT INTO accounts (name" + columns + ") VALUES (:name" + values + ")",
            {{":name", name}});
        // SQLite keeps the last rowid per connection, so it is still available after the commit in
        // sql().
        return db().last_insert_rowid();
    }
    // An empty last_sync_at is stored as NULL through NULLIF, which stands for a connection that
    // has not finished an import. The key must not be empty, since its last character completes
    // the 64-character fingerprint. Connections in one test need keys with different last
    // characters to get different fingerprints.
    std::int64_t simplefin_connection(const std::string& key, const std::string& last_sync_at,
                                      const std::string& status = "active",
                                      const std::string& error = "") {
        sql(R"sql(
            INSERT INTO simplefin_connections (connection_key, access_url_fingerprint,
                access_url_ciphertext, status, last_sync_at, last_error)
            VALUES (:key, :fingerprint, 'AAAA', :status, NULLIF(:sync, ''), :error))sql",
            {{":key", key},
             {":fingerprint", std::string(63, 'a') + key.back()},
             {":status", status},
             {":sync", last_sync_at},
             {":error", error}});
        return db().last_insert_rowid();
    }
    // The same 64-character text, 63 letters plus a one-character key, fills both the account key
    // and the SimpleFIN id. Passing nullopt as the ledger account leaves the bank account
    // unmapped.
    void mapped_account(std::int64_t connection, const std::string& key,
                        std::optional<std::int64_t> ledger_account, const std::string& error = "") {
        sql(R"sql(
            INSERT INTO simplefin_accounts (connection_id, account_key, simplefin_account_id,
                institution_name, account_name, ledger_account_id, last_error)
            VALUES (:c, :k, :k, 'Bank', 'Checking', :l, :e))sql",
            {{":c", connection},
             {":k", std::string(63, 'b') + key},
             {":l", ledger_account},
             {":e", error}});
    }
    void pending_decision(const std::string& id) {
        sql(R"sql(
            INSERT INTO reconciliation_queue (external_id, posted_date, merchant, amount_cents,
                source, score)
            VALUES (:id, '2026-03-01', 'Cafe', -500, 'csv:x.csv', 80))sql",
            {{":id", id}});
    }
    // The number keeps path and hash distinct. For n = 3 the path is 3.png and the hash is 60
    // letters followed by 1003, which makes 64 characters; that length holds for n from 0 to 8999.
    void receipt(int n, const std::string& status) {
        sql(R"sql(
            INSERT INTO receipts (file_path, file_sha256, original_filename, status)
            VALUES (:path, :sha, 'r.png', :status))sql",
            {{":path", std::to_string(n) + ".png"},
             {":sha", std::string(60, 'c') + std::to_string(1000 + n)},
             {":status", status}});
    }
    void planning(const std::string& key, const std::string& value) {
        sql("INSERT INTO planning_settings (key, value_text) VALUES (:k, :v)",
            {{":k", key}, {":v", value}});
    }
    // Every call recomputes the whole result for a fixed date, so it reflects rows written just
    // before. The returned reference points into result_ and is invalid after the next call, so
    // read it within the same expression.
    const CompletenessCard& completeness(const std::string& key) {
        result_ = financial_profile_completeness(db(), "2026-03-05");
        for (const auto& card : result_.cards) {
            if (card.key == key) return card;
        }
        // An unknown key throws instead of returning an empty card, so a mistyped key can't pass
        // as a blank basis or detail.
        throw std::logic_error("no card " + key);
    }

    // profile_ must stay declared above db_: members are initialised in this order and destroyed
    // in reverse, so the connection is opened from a finished profile and closed before the
    // profile goes away.
    TestProfile profile_;
    std::unique_ptr<Db> db_;
    ProfileCompleteness result_;
};

TEST_F(Cards, TheBankCardCountsWhatNeedsAttention) {
    // Whether a connection is overdue depends on the current time, so noon on March 5 is fixed
    // before the first card is built.
    clock::pin(clock::parse_iso("2026-03-05T12:00:00+00:00"));
    EXPECT_EQ(bank_activity_card(db()).value, "Optional");
    EXPECT_EQ(bank_activity_card(db()).detail, "No bank connections configured");

    const std::int64_t checking = account("Checking");
    const std::int64_t savings = account("Savings");
    // With no mapped account and no sync time, this connection gives the neutral text below. Once
    // an account is mapped to it, it counts as overdue.
    const std::int64_t unsynced = simplefin_connection("1", "");
    EXPECT_EQ(bank_activity_card(db()).detail, "Connected; no completed import yet");
    mapped_account(unsynced, "1", checking);
    // This sync time lies exactly 24 hours before the pinned noon, and the card already counts it
    // as overdue.
    const std::int64_t day_old = simplefin_connection("2", "2026-03-04 12:00:00");
    mapped_account(day_old, "2", savings);
    pending_decision("csv:one");

    HealthCard card = bank_activity_card(db());
    // The value is the sum of the parts in the detail: two overdue connections plus one import
    // decision make 3. Parts with a count of zero, such as sync errors here, are left out of the
    // text.
    EXPECT_EQ(card.value, "3");
    EXPECT_EQ(card.state, "attention");
    EXPECT_EQ(card.attention_count, 3);
    EXPECT_EQ(card.detail, "2 automatic connections overdue \u00b7 1 import decision");

    // A connection in error is a sync error, not overdue; so is a mapped account's error.
    sql("UPDATE simplefin_connections SET last_error = ' timeout ' WHERE id = :id",
        {{":id", day_old}});
    // This account has no ledger account, so its error must not be counted. The two errors
    // expected below are the connection's timeout and the closed Checking account. The
    // never-synced connection stays overdue although its account has an error.
    mapped_account(unsynced, "3", std::nullopt, "ignored while unmapped");
    sql("UPDATE simplefin_accounts SET last_error = 'closed' WHERE ledger_account_id = :id",
        {{":id", checking}});
    card = bank_activity_card(db());
    EXPECT_EQ(card.detail,
              "2 sync errors \u00b7 1 automatic connection overdue \u00b7 1 import decision");

    // Browser connections add their errors and their downloads waiting to be imported.
    sql(R"sql(INSERT INTO bank_sync_connections (institution, account_label, last_error)
              VALUES ('chase', 'Checking', ' locked out '), ('amex', 'Card', '  '))sql");
    // Only the downloaded run waits for import; the failed one adds nothing. The second
    // connection's error is blank, so sync errors rise from 2 to 3 and not to 4. Connection ids 1
    // and 2 rely on the rows above being the first in their table.
    sql(R"sql(INSERT INTO bank_sync_runs (connection_id, mode, status)
              VALUES (1, 'replay', 'downloaded'), (2, 'replay', 'failed'))sql");
    card = bank_activity_card(db());
    EXPECT_EQ(card.detail,
              "3 sync errors \u00b7 1 automatic connection overdue \u00b7 1 import decision "
              "\u00b7 1 download waiting");
    // The runs are not deleted by name, yet the card must come back to ok below, so a waiting
    // download has to stop counting once its connection is gone.
    sql("DELETE FROM bank_sync_connections");

    sql("DELETE FROM reconciliation_queue");
    sql("UPDATE simplefin_accounts SET last_error = ''");
    // Both connections now have a sync from the morning of the pinned day, so neither is overdue
    // and the cleared errors leave nothing to count.
    sql("UPDATE simplefin_connections SET last_error = '', last_sync_at = '2026-03-05 09:30:00'");
    card = bank_activity_card(db());
    EXPECT_EQ(card.state, "ok");
    EXPECT_EQ(card.value, "Ready");
    // Only the start is compared, up to the separator; what follows the date is left open.
    EXPECT_THAT(card.detail, ::testing::StartsWith("Last import Mar 5, 2026 \u00b7 "));
}

TEST_F(Cards, TheReceiptCardCountsOverlapsUnmatchedAndDrafts) {
    EXPECT_EQ(receipt_review_card(db()).detail, "No receipts uploaded yet");
    receipt(1, "matched");
    EXPECT_EQ(receipt_review_card(db()).detail, "All 1 receipt resolved");
    receipt(2, "matched");
    EXPECT_EQ(receipt_review_card(db()).detail, "All 2 receipts resolved");
    EXPECT_EQ(receipt_review_card(db()).state, "ok");
    receipt(3, "needs_review");
    receipt(4, "unmatched");
    receipt(5, "unmatched");
    // The two matched receipts stay out of the value: one overlap, two unmatched and no drafts
    // give 3. Unlike the bank card, this detail keeps a part whose count is zero.
    const HealthCard card = receipt_review_card(db());
    EXPECT_EQ(card.value, "3");
    EXPECT_EQ(card.detail, "1 overlap \u00b7 2 unmatched \u00b7 0 draft");
    EXPECT_EQ(card.href, "/quality?kind=receipts");
}

TEST_F(Cards, HealthCardsFollowThePreferences) {
    // The keys are joined in the order returned, with a space after each, so one string comparison
    // checks both which cards appear and their order.
    const auto keys = [&](bool banks, bool backup) {
        std::string out;
        for (const auto& card : overview_health(db(), banks, backup, "", "")) out += card.key + " ";
        return out;
    };
    EXPECT_EQ(keys(true, true), "banks receipts backup ");
    EXPECT_EQ(keys(false, true), "receipts backup ");
    EXPECT_EQ(keys(false, false), "receipts ");
}

TEST_F(Cards, AnEmptyProfileIsFreshWithOneCoreStepReady) {
    const SetupReadiness readiness = setup_readiness(db(), profile_.app().config());
    EXPECT_TRUE(readiness.is_fresh);
    EXPECT_EQ(readiness.core_ready, 1);
    EXPECT_EQ(readiness.core_total, 4);
    // Cards are addressed by position here and in the tests below: core[0] is the database step
    // and core[1] the household step. Adding or moving a step means changing these indexes.
    EXPECT_EQ(readiness.core[0].state, "ready");
    EXPECT_EQ(readiness.core[1].value, "Start here");
    EXPECT_EQ(readiness.core[1].endpoint, "ledger.settings");
    EXPECT_EQ(readiness.optional[0].detail,
              "0 receipts stored. The selected reader needs setup; manual receipt storage still "
              "works.");
    EXPECT_EQ(readiness.optional[4].value, "Not configured");
    EXPECT_EQ(readiness.optional[4].state, "optional");
    EXPECT_FALSE(readiness.onboarding_dismissed);
    EXPECT_EQ(readiness.database_name, "finance.db");
}

TEST_F(Cards, ABrokenForeignKeyFailsTheDatabaseStepOnceItIsWritten) {
    // This first call shows that the database step is ready beforehand, so the later failure comes
    // from the orphan row.
    EXPECT_EQ(setup_readiness(db(), profile_.app().config()).core[0].value, "Ready");
    auto other = profile_.db();
    other->execute("PRAGMA foreign_keys = OFF");
    other->execute(R"sql(
        INSERT INTO transactions (posted_date, merchant, amount_cents, account_id)
        VALUES ('2026-01-02', 'Orphan', -100, 4242))sql");
    // Until this commit the orphan, which points at account 4242, is invisible to db().
    other->commit();
    const ReadinessCard database = setup_readiness(db(), profile_.app().config()).core[0];
    EXPECT_EQ(database.value, "Needs attention");
    EXPECT_EQ(database.state, "attention");
    EXPECT_EQ(database.detail,
              "The local database or its profile directory failed a readiness check.");
}

TEST_F(Cards, ReadyCoreStepsSayWhatTheyCounted) {
    sql("UPDATE household_profile SET household_name = 'Rivera home', owner_name = 'Ana'");
    account("Checking", ", include_in_position", ", 1");
    account("Old card", ", active", ", 0");
    // The recursive query starts at 1 and adds rows while i is below 1200, which yields 1,200
    // transactions in one statement. That is enough to make the thousands separator appear in the
    // detail.
    sql(R"sql(
        WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1200)
        INSERT INTO transactions (posted_date, merchant, amount_cents)
        SELECT '2026-01-02', 'Shop', -100 FROM n)sql");
    sql(R"sql(INSERT INTO import_batches (filename, imported_count, duplicate_count, matched_count,
                                          review_count)
              VALUES ('a.csv', 1200, 0, 0, 0))sql");
    const SetupReadiness readiness = setup_readiness(db(), profile_.app().config());
    EXPECT_EQ(readiness.core_ready, 4);
    EXPECT_EQ(readiness.core[1].detail, "Rivera home is owned by Ana.");
    EXPECT_EQ(readiness.core[2].detail, "1 tracked account configured from 2 active.");
    EXPECT_EQ(readiness.core[3].detail, "1,200 transactions across 1 import.");
    EXPECT_FALSE(readiness.is_fresh);
}

TEST_F(Cards, DismissingTheGuidanceIsRemembered) {
    dismiss_onboarding(db());
    // The test commits after dismissing, so the stored flag is settled before it is read back and
    // then overwritten through sql().
    db().commit();
    EXPECT_TRUE(onboarding_dismissed(db()));
    // The stored text is read without regard to case or surrounding spaces, so " YES " still
    // counts as dismissed, while "no" does not.
    sql("UPDATE app_settings SET value_text = ' YES ' WHERE key = 'onboarding_dismissed'");
    EXPECT_TRUE(onboarding_dismissed(db()));
    sql("UPDATE app_settings SET value_text = 'no' WHERE key = 'onboarding_dismissed'");
    EXPECT_FALSE(onboarding_dismissed(db()));
}

// Runs the fixture with Tailscale Serve switched on in the configuration, which the plain fixture
// leaves out.
class PhoneAccess : public Cards {
protected:
    PhoneAccess() : Cards({{"TAILSCALE_SERVE_ENABLED", true}}) {}
};

TEST_F(PhoneAccess, ServeWithoutLoginsNeedsTheOwner) {
    // The card is held by value because the SetupReadiness it comes from is a temporary that ends
    // with this statement.
    ReadinessCard phone = setup_readiness(db(), profile_.app().config()).optional[3];
    EXPECT_EQ(phone.value, "Needs owner");
    EXPECT_EQ(phone.state, "attention");
    EXPECT_EQ(phone.action, "Authorize owner");
    // The allowed logins are stored as JSON text. Two entries turn the card from attention to
    // available, and the count in the detail comes from this list.
    sql(R"sql(UPDATE household_profile
              SET allowed_tailscale_users_json = '["ana@example.com","ben@example.com"]')sql");
    phone = setup_readiness(db(), profile_.app().config()).optional[3];
    EXPECT_EQ(phone.value, "Available");
    EXPECT_EQ(phone.detail, "Tailscale Serve is restricted to 2 authorized identities.");
    EXPECT_EQ(phone.endpoint, "");
}

TEST_F(Cards, AnEmptyProfileMissesMostPlanningInputs) {
    const ProfileCompleteness result = financial_profile_completeness(db(), "2026-03-05");
    ASSERT_EQ(result.cards.size(), 9u);
    std::string grades;
    for (const auto& card : result.cards) grades += card.key + "=" + card.basis + " ";
    // An input with nothing to check can already count as verified: no rows to review, no account
    // that needs statements, no debts. The basis of all nine cards is compared in one string, so a
    // failure shows the whole picture.
    EXPECT_EQ(grades,
              "balances=Missing review=Verified statements=Verified recurring=Missing "
              "retirement_contributions=Missing mortgage=Not applicable debts=Verified "
              "social_security=Missing reserves=Optional ");
    // Three verified, four missing and one optional make eight; the ninth card is the mortgage,
    // graded not applicable.
    EXPECT_EQ(result.counts.at("verified"), 3);
    EXPECT_EQ(result.counts.at("missing"), 4);
    EXPECT_EQ(result.counts.at("optional"), 1);
    EXPECT_FALSE(result.decision_ready);
    EXPECT_EQ(result.cards[0].detail, "0 of 0 tracked accounts have dated balance evidence.");
}

TEST_F(Cards, MortgageAndContributionCardsReadTheLenderAndPayrollEvidence) {
    clock::pin(clock::parse_iso("2026-03-05T12:00:00+00:00"));
    const std::int64_t home =
        account("Home loan", ", kind, balance_side", ", 'mortgage', 'liability'");
    // The mortgage page keeps its scenario under the account's own key.
    planning("planning_state:mortgage-scenario:" + std::to_string(home),
             R"({"scenario":{"rate":6}})");
    EXPECT_EQ(completeness("mortgage").basis, "Assumption");
    // A single lender record is enough to replace the scenario's assumption, whatever its amounts;
    // here they are one cent each.
    sql(R"sql(INSERT INTO mortgage_payment_actuals (account_id, payment_date, principal_cents,
                  interest_cents, ending_balance_cents) VALUES (:a, '2026-03-01', 1, 1, 1))sql",
        {{":a", home}});
    EXPECT_EQ(completeness("mortgage").detail, "1 lender payment record support the payoff model.");

    sql(R"sql(INSERT INTO payroll_records (employer, pay_date, pay_frequency, gross_pay_cents,
                  employee_retirement_cents, employer_match_cents)
              VALUES ('Acme', '2026-02-27', 'biweekly', 400000, 20000, 10000))sql");
    // Employee and employer amounts are added and multiplied by the biweekly 26 periods: (20,000 +
    // 10,000) cents × 26 = 780,000 cents, or $7,800. Gross pay does not enter the figure.
    EXPECT_EQ(completeness("retirement_contributions").detail,
              "$7,800 annualized from latest paycheck × 26 pay periods through 2026-02-27.");
}

TEST_F(Cards, CompletenessGradesEvidenceAssumptionsAndGaps) {
    const std::int64_t home =
        account("Home loan", ", kind, balance_side", ", 'mortgage', 'liability'");
    EXPECT_EQ(completeness("debts").basis, "Verified");  // a mortgage explains itself
    EXPECT_EQ(completeness("mortgage").basis, "Missing");
    // A stored scenario without any inputs does not count as an assumption, so the card stays
    // missing until a rate is present.
    planning("planning_state:mortgage-scenario", "{}");
    EXPECT_EQ(completeness("mortgage").basis, "Missing");
    // There is no WHERE because the scenario is the one setting this test has added so far. Unlike
    // the per-account form, this key has no account id and the rate sits at the top level; both
    // forms are accepted.
    sql("UPDATE planning_settings SET value_text = '{\"rate\": 6}'");
    EXPECT_EQ(completeness("mortgage").basis, "Assumption");

    account("Card", ", balance_side", ", 'liability'");
    EXPECT_EQ(completeness("debts").detail,
              "1 of 2 liabilities explain their terms or flexibility.");

    // The retirement flag is what makes this account tracked. The home loan and the card are not,
    // which is why the balances detail speaks of one account.
    const std::int64_t brokerage = account("Brokerage", ", include_in_retirement", ", 1");
    sql("INSERT INTO account_balance_snapshots (account_id, as_of_date, balance_cents) "
        "VALUES (:a, '2026-02-28', 100)",
        {{":a", brokerage}});
    EXPECT_EQ(completeness("balances").detail,
              "All 1 tracked accounts have dated balances; latest evidence is 2026-02-28.");

    // The amount falls halfway between 2,500 and 2,501 and is rounded to the even one. The setting
    // alone is reported as unsupported until dated flows exist.
    planning("annual_retirement_contribution", "2500.5");
    EXPECT_EQ(completeness("retirement_contributions").detail,
              "The retirement model uses $2,500 per year, but no structured payroll or "
              "retirement flow supports it yet.");
    // The withdrawal from December 2025 lies outside the year of the evaluation date, so two
    // records are counted. Recorded flows take precedence over the planning amount.
    sql(R"sql(INSERT INTO account_external_flows (account_id, effective_date, amount_cents,
                                                  flow_type)
              VALUES (:a, '2026-01-15', 50000, 'contribution'),
                     (:a, '2026-02-15', 50000, 'contribution'),
                     (:a, '2025-12-15', 50000, 'withdrawal'))sql",
        {{":a", brokerage}});
    EXPECT_EQ(completeness("retirement_contributions").detail,
              "2 dated contribution/withdrawal records in 2026; latest is 2026-02-15.");

    planning("include_social_security", "1");
    planning("social_security_monthly_fra", "3211.50");
    EXPECT_EQ(completeness("social_security").detail,
              "The retirement scenario includes $3,212 monthly at full retirement age.");
    // Text that does not read as a yes switches the benefit off, even though the monthly amount is
    // still stored.
    sql("UPDATE planning_settings SET value_text = 'soon' WHERE key = 'include_social_security'");
    EXPECT_EQ(completeness("social_security").basis, "Missing");

    // An account starts to require statements through this flag. Before it is set, the same card
    // counts as verified on an empty profile.
    sql("UPDATE accounts SET reconciliation_enabled = 1 WHERE id = :id", {{":id", home}});
    EXPECT_EQ(completeness("statements").detail,
              "1 accounts require statements, but no proof is recorded.");
    sql(R"sql(INSERT INTO account_statement_reconciliations (account_id, period_start,
                  period_end, opening_balance_cents, closing_balance_cents)
              VALUES (:a, '2026-01-01', '2026-01-31', 0, 0))sql",
        {{":a", home}});
    EXPECT_EQ(completeness("statements").detail,
              "1 statement reconciliation record; latest period ends 2026-01-31.");

    sql("INSERT INTO sinking_funds (name, target_cents) VALUES ('Car', 100), ('Trip', 100)");
    EXPECT_EQ(completeness("reserves").detail,
              "2 active sinking funds reduce unreserved emergency cash.");
    sql("INSERT INTO recurring_commitments (name) VALUES ('Rent')");
    EXPECT_EQ(completeness("recurring").detail,
              "1 confirmed recurring commitment can be checked against the ledger.");
}

TEST(WholeDollars, RoundsTiesToEven) {
    const std::pair<const char*, const char*> cases[] = {
        {"2500.5", "2,500"},
        {"3.5", "4"},
        {"3.4999", "3"},
        {"0.5", "0"},
        {"999999.5", "1,000,000"},
        {"1234567", "1,234,567"},
        {"-1.5", "-2"},
        {"-0.4", "0"},
        {"2.50000001", "3"},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(whole_dollars(*Decimal::parse(text)), expected) << text;
    }
    // The integer overload takes cents, so 250050 means 2,500.50 and 350 means 3.50. The explicit
    // std::int64_t selects it.
    EXPECT_EQ(whole_dollars(std::int64_t{250050}), "2,500");
    EXPECT_EQ(whole_dollars(std::int64_t{350}), "4");
}

}  // namespace
