/*
 * Runs whole synchronisations against the fake bridge and checks what they leave in the database.
 * A typical test loads the bridge through SyncFixture, connects, maps provider accounts to ledger
 * accounts, syncs, and then reads the result together with the ledger, link, queue, run and audit
 * tables. Mapping has to come after connecting, which discovers the provider accounts. Several
 * tests rewrite last_covered_date or last_transaction_date between steps, because those dates
 * decide which days are requested and how unmatched rows are treated. Dates are reckoned from the
 * fixture's pinned clock, which some tests move forward to make a connection due.
 */
#include "bank/simplefin_sync.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bank/simplefin_accounts.hpp"
#include "core/clock.hpp"
#include "core/dates.hpp"
#include "shell/maintenance_lock.hpp"
#include "sync_fixture.hpp"

namespace quorvanta {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Window = std::pair<std::string, std::string>;

// Ids grow with each run, so the highest belongs to the newest. Call it after a sync has recorded
// a run, as the result is dereferenced directly.
Row last_run(SyncFixture& f) {
    return *f.db().query_one("SELECT * FROM simplefin_sync_runs ORDER BY id DESC LIMIT 1");
}

// A counted bank-file row of the account.
void file_row(SyncFixture& f, std::int64_t account, const std::string& date, std::int64_t cents,
              const std::string& merchant, const std::string& external_id) {
    f.db().execute(
        R"sql(
        INSERT INTO transactions (external_id, posted_date, merchant, amount_cents, account_id, source)
        VALUES (:e, :d, :m, :c, :a, 'ally:statement.csv'))sql",
        {{":e", external_id}, {":d", date}, {":m", merchant}, {":c", cents}, {":a", account}});
    // Committed at once, so the sync does not start inside a transaction left open by the test.
    f.db().commit();
}

TEST(SimpleFinWindows, SplitIntoSpansOfAtMostFortyFiveDays) {
    const auto day = [](const char* text) { return *dates::parse(text); };
    // Both ends of a window are included: 2024-03-02 to 2024-04-15 is 45 days, 2024-04-16 to
    // 2024-05-30 is another 45, and the last 16 days run from 2024-05-31 to 2024-06-15. Windows
    // neither overlap nor leave a gap.
    const auto windows = bank::transaction_windows(day("2024-03-02"), day("2024-06-15"));
    ASSERT_EQ(windows.size(), 3u);
    EXPECT_EQ(dates::format(windows[0].second), "2024-04-15");
    EXPECT_EQ(dates::format(windows[1].first), "2024-04-16");
    EXPECT_EQ(dates::format(windows[2].first), "2024-05-31");
    EXPECT_EQ(dates::format(windows[2].second), "2024-06-15");
    // Equal start and end still make one window of a single day, not an empty list.
    EXPECT_EQ(bank::transaction_windows(day("2024-06-15"), day("2024-06-15")).size(), 1u);
}

// Counting today, 3 days are raised to 7 (2024-06-09 to 2024-06-15) and 90 are lowered to 45 (from
// 2024-05-02). The requested end is 2024-06-16 because the end date is exclusive, and today's
// transactions must be included.
TEST(SimpleFinWindows, AFirstSyncLooksBackTheClampedNumberOfDays) {
    const std::pair<int, Window> cases[] = {{3, {"2024-06-09", "2024-06-16"}},
                                            {90, {"2024-05-02", "2024-06-16"}}};
    for (const auto& [lookback, window] : cases) {
        SyncFixture f(json{{"SIMPLEFIN_INITIAL_LOOKBACK_DAYS", lookback}});
        f.connect();
        f.map("acct-chk", f.ledger_account("Checking"));
        EXPECT_EQ(f.sync().status, "success");
        // Matching the whole list also shows that a first sync sends a single transaction request.
        EXPECT_THAT(f.windows(), ElementsAre(window)) << lookback;
    }
}

TEST(SimpleFinWindows, CatchUpFromOldCoverageInThreeWindowsImportingOverlapsOnce) {
    SyncFixture f;
    json everywhere = SyncFixture::tx("tw", "2024-06-01", "-4.00", "In every window");
    // Turns the posting time from a number into text; the import has to accept this form as well.
    everywhere["posted"] = std::to_string(everywhere["posted"].get<std::int64_t>());
    // The row of 2024-03-03 lies before the covered date of 2024-03-07. It is reached because a
    // sync goes back five days behind its coverage, to 2024-03-02.
    f.hold(json::array({SyncFixture::checking(
        {SyncFixture::tx("old", "2024-03-03", "-9.99", "Early"), everywhere})}));
    f.connect();
    f.map("acct-chk", f.ledger_account("Checking"));
    f.db().execute("UPDATE simplefin_accounts SET last_covered_date = '2024-03-07'");
    f.db().commit();
    const auto result = f.sync();
    // As requests, the windows touch: each exclusive end is the first day of the next one, so
    // 2024-04-16 belongs to the second window.
    EXPECT_THAT(f.windows(),
                ElementsAre(Window{"2024-03-02", "2024-04-16"}, Window{"2024-04-16", "2024-05-31"},
                            Window{"2024-05-31", "2024-06-16"}));
    EXPECT_EQ(result.imported, 2);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM transactions"), 2);
    EXPECT_EQ(result.message,
              "Synced 1 account(s). Recovered the outstanding history in 3 provider-safe date "
              "windows.");
    // Coverage stops at today, not at the exclusive end of the last request, 2024-06-16.
    EXPECT_EQ(f.db().scalar("SELECT last_covered_date FROM simplefin_accounts").as_text(),
              "2024-06-15");
}

// Of the three provider rows one is imported: t2 is still pending and t3 has a zero amount, and
// both are passed over without being counted.
TEST(SimpleFinSync, ImportsNewRowsOnceAndLinksThemByTheirStableIdentity) {
    SyncFixture f;
    f.hold(json::array({SyncFixture::checking({
        SyncFixture::tx("t1", "2024-06-10", "-12.345", "Corner Grocer"),
        [] {
            json pending = SyncFixture::tx("t2", "2024-06-14", "-3.00", "Pending");
            pending["pending"] = true;
            return pending;
        }(),
        SyncFixture::tx("t3", "2024-06-14", "0.00", "Authorisation"),
    })}));
    f.connect();
    const std::int64_t checking = f.ledger_account("Checking");
    f.map("acct-chk", checking);
    const auto first = f.sync();
    EXPECT_EQ(first.status, "success");
    EXPECT_EQ(first.accounts, 1);
    EXPECT_EQ(first.imported, 1);
    EXPECT_EQ(first.message, "Synced 1 account(s).");
    const auto row = *f.db().query_one("SELECT * FROM transactions");
    // -12.345 is half a cent between two values and becomes -1235, not -1234.
    EXPECT_EQ(row.integer("amount_cents"), -1235);
    EXPECT_EQ(row.integer("account_id"), checking);
    EXPECT_EQ(row.text("source"), "simplefin:ally.com");
    EXPECT_EQ(row.text("external_id").substr(0, 10), "simplefin:");
    EXPECT_EQ(f.db().scalar("SELECT transaction_id FROM simplefin_transaction_links").as_int(),
              row.integer("id"));
    EXPECT_EQ(f.db().scalar("SELECT filename FROM import_batches").as_text(),
              "simplefin:ally.com:Everyday Checking");
    // The skipped rows of 2024-06-14 do not move this date; it follows the imported row.
    EXPECT_EQ(f.db().scalar("SELECT last_transaction_date FROM simplefin_accounts").as_text(),
              "2024-06-10");
    const Row run = last_run(f);
    EXPECT_EQ(run.text("status"), "success");
    EXPECT_EQ(run.text("trigger"), "manual");
    EXPECT_EQ(run.integer("imported_count"), 1);
    EXPECT_FALSE(run["finished_at"].is_null());
    EXPECT_EQ(f.db().scalar("SELECT status FROM simplefin_connections").as_text(), "active");
    EXPECT_FALSE(f.db().scalar("SELECT last_sync_at FROM simplefin_connections").is_null());
    EXPECT_THAT(f.db()
                    .scalar("SELECT after_json FROM audit_log WHERE entity_type = "
                            "'simplefin_sync_run' AND action = 'completed'")
                    .as_text(),
                HasSubstr(R"("catchup_windows": 1)"));

    const auto second = f.sync();
    EXPECT_EQ(second.imported, 0);
    // Coverage is now 2024-06-15, so the second sync starts five days earlier, on 2024-06-10, and
    // gets t1 again. Its link identifies it as known.
    EXPECT_EQ(second.duplicates, 1);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM transactions"), 1);
}

// Three outcomes of meeting rows from a bank file. "same" agrees with one file row in date, amount
// and merchant, and is linked to it. "twin" fits two file rows equally well, so the owner must
// choose. "early" has no counterpart on its day, but it is older than the latest file row of
// 2024-06-12, so it is queued rather than imported.
TEST(SimpleFinSync, LinksOneCertainOverlapAndQueuesTheUnsureOnes) {
    SyncFixture f;
    f.hold(json::array({SyncFixture::checking({
        SyncFixture::tx("same", "2024-06-10", "-12.35", "CORNER GROCER #12"),
        SyncFixture::tx("twin", "2024-06-11", "-8.00", "CITY PARKING"),
        SyncFixture::tx("early", "2024-06-05", "-1.00", "Kiosk"),
    })}));
    f.connect();
    const std::int64_t checking = f.ledger_account("Checking");
    f.map("acct-chk", checking);
    file_row(f, checking, "2024-06-10", -1235, "CORNER GROCER #12", "csv:one");
    file_row(f, checking, "2024-06-11", -800, "CITY PARKING", "csv:two");
    file_row(f, checking, "2024-06-11", -800, "CITY PARKING", "csv:three");
    file_row(f, checking, "2024-06-12", -100, "Latest file row", "csv:four");

    const auto result = f.sync();
    EXPECT_EQ(result.matched, 1);
    EXPECT_EQ(result.review, 2);
    EXPECT_EQ(result.imported, 0);
    // Still the four file rows: linking and queueing add nothing to the ledger.
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM transactions"), 4);
    EXPECT_EQ(f.db()
                  .scalar("SELECT t.external_id FROM simplefin_transaction_links l JOIN "
                          "transactions t ON t.id = l.transaction_id")
                  .as_text(),
              "csv:one");
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM audit_log WHERE action = 'matched_existing'"), 1);
    // Sorted by date, the row of 2024-06-05 comes before the one of 2024-06-11, which fixes the
    // order of the two reasons below.
    const auto reasons = f.db().query(
        "SELECT merchant, review_reason FROM reconciliation_queue ORDER BY posted_date");
    ASSERT_EQ(reasons.size(), 2u);
    EXPECT_EQ(reasons[0].text("review_reason"), "simplefin_initial_overlap");
    EXPECT_EQ(reasons[1].text("review_reason"), "simplefin_overlap_ambiguous");

    // Known now: the linked row counts as a duplicate, and rows awaiting the owner's decision
    // are neither queued twice nor imported behind it on a later sync.
    f.db().execute("UPDATE simplefin_accounts SET last_covered_date = '2024-06-01'");
    // Coverage was set back because a normal sync would now start on 2024-06-10 and not ask for
    // the row of 2024-06-05 again.
    f.db().commit();
    const auto again = f.sync();
    EXPECT_EQ(again.matched, 0);
    // One linked row and two queued ones.
    EXPECT_EQ(again.duplicates, 3);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM reconciliation_queue"), 2);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM transactions"), 4);
}

// A file row can stand for one provider charge at most. The first coffee takes the file row, and
// the second, though equal in date, amount and merchant, must become a ledger row of its own.
TEST(SimpleFinSync, TwoIdenticalProviderChargesNeverCollapseIntoOneLedgerRow) {
    SyncFixture f;
    f.hold(json::array({SyncFixture::checking({
        SyncFixture::tx("coffee-1", "2024-06-10", "-4.50", "BLUE BOTTLE"),
        SyncFixture::tx("coffee-2", "2024-06-10", "-4.50", "BLUE BOTTLE"),
    })}));
    f.connect();
    const std::int64_t checking = f.ledger_account("Checking");
    f.map("acct-chk", checking);
    // With a provider date on record, the unmatched charge is imported. The overlap test above
    // sets no such date, and its early row is queued as an initial overlap.
    f.db().execute("UPDATE simplefin_accounts SET last_transaction_date = '2024-06-01'");
    f.db().commit();
    file_row(f, checking, "2024-06-10", -450, "BLUE BOTTLE", "csv:coffee");
    const auto result = f.sync();
    EXPECT_EQ(result.matched, 1);
    EXPECT_EQ(result.imported, 1);
    // Counting distinct targets catches two links that point to the same ledger row.
    EXPECT_EQ(f.count("SELECT COUNT(DISTINCT transaction_id) FROM simplefin_transaction_links"), 2);
}

// In compare mode, "a" matches on date and amount although the merchants differ, "c" finds two
// file rows of its date and amount, one with its merchant, and "b" finds nothing and counts as
// missing.
TEST(SimpleFinSync, ComparisonOnlyAccountsCountWithoutWriting) {
    SyncFixture f;
    f.hold(json::array({SyncFixture::checking({
        SyncFixture::tx("a", "2024-06-10", "-12.35", "Anything at all"),
        SyncFixture::tx("b", "2024-06-11", "-5.00", "Not in the ledger"),
        SyncFixture::tx("c", "2024-06-12", "-7.00", "Bakery Lane"),
    })}));
    f.connect();
    const std::int64_t checking = f.ledger_account("Checking");
    f.map("acct-chk", checking, "compare");
    file_row(f, checking, "2024-06-10", -1235, "Whatever", "csv:1");
    file_row(f, checking, "2024-06-12", -700, "Bakery Lane", "csv:2");
    file_row(f, checking, "2024-06-12", -700, "Hardware store", "csv:3");
    const auto result = f.sync();
    EXPECT_EQ(result.compared, 3);
    EXPECT_EQ(result.comparison_matched, 2);
    EXPECT_EQ(result.comparison_missing, 1);
    EXPECT_EQ(result.message,
              "Synced 1 account(s). Compared 3 SimpleFIN transaction(s): 2 matched and 1 missing "
              "from Quorvanta.");
    // These are the three file rows the test put in itself.
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM transactions"), 3);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM simplefin_transaction_links"), 0);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM import_batches"), 0);
    const Row account = *f.db().query_one("SELECT * FROM simplefin_accounts");
    // The outcome of a comparison is kept on the account row, since no ledger row, link or batch
    // records it.
    EXPECT_EQ(account.integer("last_comparison_count"), 3);
    EXPECT_EQ(account.integer("last_comparison_missing_count"), 1);
}

TEST(SimpleFinSync, AnAccountInAnotherCurrencyFailsAlone) {
    SyncFixture f;
    json euro = SyncFixture::checking({SyncFixture::tx("e", "2024-06-10", "-1.00", "Cafe")},
                                      "acct-eur", "Euro Account");
    // Sent in lower case on purpose: the queries below find the account as EUR, so the code is
    // stored in upper case.
    euro["currency"] = "eur";
    f.hold(json::array(
        {SyncFixture::checking({SyncFixture::tx("u", "2024-06-10", "-2.00", "Diner")}), euro}));
    f.connect();
    f.map("acct-chk", f.ledger_account("Checking"));
    f.map("acct-eur", f.ledger_account("Euros"));
    const auto result = f.sync();
    EXPECT_EQ(result.status, "partial");
    EXPECT_EQ(result.imported, 1);
    EXPECT_EQ(result.message,
              "Synced 1 account(s); 1 issue(s). Quorvanta currently imports SimpleFIN transactions "
              "only in USD.");
    EXPECT_EQ(
        f.db().scalar("SELECT last_error FROM simplefin_accounts WHERE currency = 'EUR'").as_text(),
        "Quorvanta currently imports SimpleFIN transactions only in USD.");
    // Coverage stays empty, so the days of the failed account are not taken as imported.
    EXPECT_TRUE(
        f.db()
            .scalar("SELECT last_covered_date FROM simplefin_accounts WHERE currency = 'EUR'")
            .is_null());
    // A problem with one account makes the run partial but leaves the connection usable.
    EXPECT_EQ(f.db().scalar("SELECT status FROM simplefin_connections").as_text(), "active");
}

// Provider errors are free text, tied to an account through the name they mention. An error is
// ignored when it names an unmapped account; one that names no account still counts.
TEST(SimpleFinSync, ProviderErrorsCountOnlyWhenTheyConcernMappedAccounts) {
    SyncFixture f;
    f.hold(json::array(
        {SyncFixture::checking(), SyncFixture::checking({}, "acct-sav", "Holiday Savings")}));
    f.connect();
    EXPECT_EQ(f.sync().message, "Connected; map at least one SimpleFIN account to enable imports.");
    f.hold(json::array({SyncFixture::checking()}), json::array({"Anything at all"}));
    // This text names no account, so the run is partial even though nothing is mapped yet.
    EXPECT_EQ(f.sync().status, "partial");

    f.map("acct-chk", f.ledger_account("Checking"));
    f.hold(json::array(
               {SyncFixture::checking(), SyncFixture::checking({}, "acct-sav", "Holiday Savings")}),
           json::array({"holiday savings needs a new login"}));
    // The error says "holiday savings" in lower case and is still recognised as concerning the
    // unmapped Holiday Savings.
    EXPECT_EQ(f.sync().status, "success");
    f.hold(json::array({SyncFixture::checking()}),
           json::array({"Everyday Checking could not be refreshed"}));
    const auto partial = f.sync();
    EXPECT_EQ(partial.status, "partial");
    EXPECT_EQ(partial.message,
              "Synced 1 account(s); 1 issue(s). Everyday Checking could not be refreshed");
}

// A server error and a refusal end differently: 500 sets the connection to error, whereas 403 sets
// it to disconnected and takes it out of the scheduled runs.
TEST(SimpleFinSync, RevokedAccessDisconnectsAndIsNeverDue) {
    SyncFixture f;
    f.connect();
    f.map("acct-chk", f.ledger_account("Checking"));
    f.bridge().fail_accounts(500, R"({"errors": ["Upstream down"]})");
    const auto failed = f.sync();
    EXPECT_EQ(failed.status, "failed");
    EXPECT_EQ(failed.message,
              "SimpleFIN connection sync failed. SimpleFIN Bridge HTTP 500: Upstream down");
    EXPECT_EQ(f.db().scalar("SELECT status FROM simplefin_connections").as_text(), "error");

    // With an empty body there is no provider text to quote, so the message falls back to the
    // standard phrase, Forbidden.
    f.bridge().fail_accounts(403, "");
    const auto revoked = f.sync();
    EXPECT_EQ(revoked.message,
              "SimpleFIN connection sync failed. SimpleFIN Bridge HTTP 403: Forbidden");
    EXPECT_EQ(f.db().scalar("SELECT status FROM simplefin_connections").as_text(), "disconnected");
    EXPECT_EQ(last_run(f).text("last_error"), "SimpleFIN Bridge HTTP 403: Forbidden");
    clock::pin(clock::parse_iso("2024-06-16T12:00:00+00:00"));
    // A day has passed on the clock, and the disconnected connection is still not picked.
    EXPECT_EQ(bank::start_due_simplefin_sync(f.db(), f.config())["status"], "idle");
}

TEST(SimpleFinDue, PicksTheOldestAttemptOfConnectionsWithMappedAccounts) {
    SyncFixture f(json{{"SIMPLEFIN_SYNC_INTERVAL_HOURS", 0}});  // clamped to one hour
    f.connect();
    // The connection exists but has no mapped account, so there is nothing to sync and it is not
    // due.
    const json idle = bank::start_due_simplefin_sync(f.db(), f.config());
    EXPECT_EQ(idle, (json{{"provider", "simplefin"},
                          {"status", "idle"},
                          {"message", "No SimpleFIN connection is due."}}));
    f.map("acct-chk", f.ledger_account("Checking"));
    const json ran = bank::start_due_simplefin_sync(f.db(), f.config());
    EXPECT_EQ(ran["status"], "success");
    EXPECT_EQ(ran["accounts"], 1);
    EXPECT_EQ(last_run(f).text("trigger"), "scheduled");
    // The clock has not moved since the run above, so the interval of one hour has not passed.
    EXPECT_EQ(bank::start_due_simplefin_sync(f.db(), f.config())["status"], "idle");

    // A second connection that was never attempted goes first once both are due.
    f.db().execute(R"sql(
        INSERT INTO simplefin_connections (connection_key, access_url_fingerprint, access_url_ciphertext)
        VALUES ('sfb_other', :fingerprint, 'AAAA'))sql",
                   {{":fingerprint", std::string(64, 'f')}});
    // Read before ledger_account is called, as an insert made there would replace the last row id.
    const std::int64_t other = f.db().last_insert_rowid();
    const std::int64_t savings = f.ledger_account("Savings");
    // Without a mapped account the second connection would never be due, like the first one at the
    // start.
    f.db().execute(R"sql(
        INSERT INTO simplefin_accounts (connection_id, account_key, simplefin_account_id,
            institution_name, account_name, ledger_account_id)
        VALUES (:c, :k, 'x', 'Other', 'Other', :l))sql",
                   {{":c", other}, {":k", std::string(64, 'e')}, {":l", savings}});
    f.db().commit();
    // Ninety minutes after the first run, so the one-hour interval has passed for that connection
    // too.
    clock::pin(clock::parse_iso("2024-06-15T13:30:00+00:00"));
    bank::start_due_simplefin_sync(f.db(), f.config());
    EXPECT_EQ(last_run(f).integer("connection_id"), other);
    // The stored ciphertext is not a real sealed URL, so the run fails when opening it. The
    // failure still counts as an attempt.
    EXPECT_EQ(last_run(f).text("last_error"),
              "The stored SimpleFIN access URL could not be decrypted; reconnect it.");
    // One call handles one connection. The other has now been tried more recently, so the first is
    // the oldest and takes its turn.
    bank::start_due_simplefin_sync(f.db(), f.config());
    EXPECT_EQ(last_run(f).integer("connection_id"), f.connection_id());
}

TEST(SimpleFinSync, AManualRunRefusesAtOnceWhileTheMaintenanceLeaseIsHeld) {
    SyncFixture f;
    f.connect();
    // The lease stays in scope until the test ends, so the later calls run while it is held too.
    const auto lease = shell::exclusive_maintenance(f.config().path("MAINTENANCE_LOCK_PATH"),
                                                    "local backup", /*blocking=*/false);
    try {
        f.sync("manual");
        // Reached when the sync returns normally, which would mean it ignored the lease.
        ADD_FAILURE() << "ran under another lease";
    } catch (const bank::SimpleFinError& error) {
        EXPECT_THAT(std::string(error.what()), ::testing::StartsWith("Sync deferred: "));
    }
    // The refusal comes before a run is recorded, so a deferred sync leaves no trace in the
    // history.
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM simplefin_sync_runs"), 0);
    // Passing true skips taking the lease, so the errors here come from the arguments: first an
    // unknown trigger, then a connection id that does not exist.
    EXPECT_THROW(bank::sync_simplefin_connection(f.db(), f.config(), f.connection_id(), "cron",
                                                 /*maintenance_already_held=*/true),
                 bank::SimpleFinError);
    EXPECT_THROW(bank::sync_simplefin_connection(f.db(), f.config(), 999, "manual", true),
                 bank::SimpleFinError);
}

}  // namespace
}  // namespace quorvanta

namespace quorvanta {
namespace {

TEST(SimpleFinSync, InvestmentAccountsAreNormalisedOnlyInImportMode) {
    for (const std::string mode : {"import", "compare"}) {
        SyncFixture f;
        f.hold(json::array({SyncFixture::checking(
            {SyncFixture::tx("l1", "2024-06-10", "-150.00", "Contribution fund A"),
             SyncFixture::tx("l2", "2024-06-10", "-50.00", "Contribution transfer fund B")},
            "acct-ira", "Roth IRA")}));
        f.connect();
        const std::int64_t ira = f.ledger_account("Roth IRA", "roth_ira");
        f.map("acct-ira", ira, mode);
        EXPECT_EQ(f.sync().status, "success") << mode;
        // Compare mode imports no rows, so the checks on flows and transactions below do not apply
        // to it.
        if (mode == "compare") {
            EXPECT_EQ(f.count("SELECT COUNT(*) FROM account_external_flows"), 0);
            continue;
        }
        // Both contributions of the day become one flow with the sign turned round: 150.00 and
        // 50.00 give 20000 cents.
        EXPECT_EQ(f.db().scalar("SELECT amount_cents FROM account_external_flows").as_int(), 20000);
        // Nothing in an investment account is classified or sent to review.
        EXPECT_EQ(f.count("SELECT COUNT(*) FROM transactions WHERE reporting_kind = 'auto' AND "
                          "category_id IS NULL AND excluded_from_reports = 1"),
                  2);
        EXPECT_EQ(f.count("SELECT COUNT(*) FROM reconciliation_queue"), 0);
    }
}

}  // namespace
}  // namespace quorvanta

namespace quorvanta {
namespace {

TEST(SimpleFinRemove, DropsTheCredentialAndMappingsButKeepsLedgerRowsAndRuns) {
    SyncFixture f;
    f.hold(
        json::array({SyncFixture::checking({SyncFixture::tx("c1", "2024-06-12", "-1", "Shop")})}));
    const std::int64_t id = f.connect();
    f.map("acct-chk", f.ledger_account("Checking"));
    f.sync();
    const auto removed = bank::remove_simplefin_connection(f.db(), id);
    EXPECT_EQ(removed.label, "Ally Bank");
    EXPECT_EQ(removed.accounts, 1);
    f.db().commit();
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM simplefin_accounts"), 0);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM simplefin_transaction_links"), 0);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM transactions"), 1);
    // The run outlives its connection with the reference set to null, so the history stays
    // readable.
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM simplefin_sync_runs WHERE connection_id IS NULL"), 1);
    // The audit entry keeps a count, the institution and the status, and nothing of the
    // credential.
    EXPECT_EQ(f.db().scalar("SELECT before_json FROM audit_log WHERE action = 'removed'").as_text(),
              R"({"accounts": 1, "institutions": "Ally Bank", "status": "active"})");
    // The connection row is gone, so a second removal is an error and not a silent success.
    EXPECT_THROW(bank::remove_simplefin_connection(f.db(), id), bank::SimpleFinError);
}

TEST(SimpleFinSync, AClientHookAnswersInPlaceOfTheBridge) {
    SyncFixture f;
    f.connect();
    f.map("acct-chk", f.ledger_account("Checking"));
    // Ignores the requested dates and gives the same reply to each call, so the test depends on
    // the hook and not on windows.
    struct Stub : bank::SimpleFinAccountSource {
        bank::SimpleFinResponse accounts(std::optional<std::chrono::sys_days>,
                                         std::optional<std::chrono::sys_days>, bool) override {
            bank::SimpleFinResponse reply;
            reply.accounts = {
                SyncFixture::checking({SyncFixture::tx("h1", "2024-06-14", "-2.50", "Hooked")})};
            return reply;
        }
    };
    bank::SimpleFinHooks hooks;
    std::string given;
    // The hook receives the access URL in plain form, already unsealed; it is kept to compare with
    // the one the bridge gave out.
    hooks.client = [&](const std::string& access_url) {
        given = access_url;
        return std::make_unique<Stub>();
    };
    // Taken after connecting, which itself talks to the bridge. An equal count afterwards shows
    // that the sync sent it nothing.
    const std::size_t before = f.bridge().server().request_count();
    const auto result = bank::sync_simplefin_connection(f.db(), f.config(), f.connection_id(),
                                                        "manual", false, hooks);
    EXPECT_EQ(result.imported, 1);
    EXPECT_EQ(given, FakeBridge::ACCESS_URL);
    EXPECT_EQ(f.bridge().server().request_count(), before);
}

}  // namespace
}  // namespace quorvanta
