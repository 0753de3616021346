/*
 * Drives the import page through a test client and checks both the returned HTML and the rows
 * behind it. The usual path is an upload that stages the file and returns a token, then an
 * approval that sends only the token and turns the staged bytes into transactions, a batch and an
 * undo journal. Undo tests compare JSON snapshots of the journaled tables, so a refused or
 * completed undo is judged on whole rows rather than on messages alone. Test data has to be
 * committed before the client asks for a page, because requests do not run on the test's own
 * database handle.
 */
#include "ledger/imports/imports_page.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "core/db.hpp"
#include "ledger/importers/importer_fixtures.hpp"
#include "ledger/importers/importers.hpp"
#include "ledger/imports/import_engine.hpp"
#include "ledger/imports/import_undo.hpp"
#include "ledger/imports/journal_reference.hpp"
#include "ledger/imports/staged_imports.hpp"
#include "support/pinned_clock.hpp"
#include "support/test_profile.hpp"

using namespace quorvanta;
using namespace quorvanta::ledger;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Several tests lean on these exact values: the January dates fall in the month SetUp closes,
// 42.10 is the text altered in the integrity case, and -42.10 on 5 January is matched against a
// manual row of -4210 cents in the review test.
const std::string BANK_CSV =
    "Date,Merchant,Amount\n"
    "2024-01-05,CORNER GROCER,-42.10\n"
    "2024-01-09,PAYROLL,1500.00\n";

// Two imports sharing a profile; the month of the file was closed before the import.
class ImportsPage : public ::testing::Test {
protected:
    // January 2024 is stored as closed so that an import has a row to remove and an undo has one
    // to put back. The page is loaded once before any test posts to it.
    void SetUp() override {
        auto db = profile.db();
        db->execute("INSERT INTO accounts (name) VALUES ('Checking')");
        db->execute("INSERT INTO month_reconciliations (month, note) VALUES ('2024-01', 'done')");
        db->commit();
        client.get("/imports");
    }

    // Only stages the upload. The space in the file name matters: the first test expects the
    // stored name to be my_bank.csv.
    web::Response preview(const std::string& bytes = BANK_CSV) {
        return client.post_multipart(
            "/imports", {{"action", "preview"}, {"account", "Checking"}},
            {{"file", web::UploadedFile{"my bank.csv", "text/csv", bytes, std::nullopt}}});
    }

    // Scrapes the hidden form field and returns an empty string when the page has none, so callers
    // should check the result before using it. The token runs up to the next quote; if that quote
    // were absent, substr would simply take the rest of the body.
    static std::string staged_token_in(const std::string& body) {
        const std::string marker = "name=\"staged_token\" value=\"";
        const auto at = body.find(marker);
        if (at == std::string::npos) return "";
        const auto start = at + marker.size();
        return body.substr(start, body.find('"', start) - start);
    }

    // No file is sent again, so what gets imported is the content kept in staged_imports. The
    // outcome is in this response itself, whereas the undo route answers with a redirect that must
    // be followed.
    web::Response approve(const std::string& token) {
        return client.post("/imports", {{"action", "approve"}, {"staged_token", token}});
    }

    // max(id) is NULL on an empty table, so call this only after an import has created a batch.
    std::int64_t newest_batch() {
        return profile.db()->scalar("SELECT max(id) FROM import_batches").as_int();
    }

    // Every journaled table but the audit log, which gains the undo's own entry.
    nlohmann::json ledger_state() {
        // The result is plain JSON, detached from the database, so a copy taken before an import
        // can be compared with one taken after the undo.
        auto db = profile.db();
        nlohmann::json state = import_tests::whole_journaled_state(*db);
        state.erase("audit_log");
        return state;
    }

    // Runs any query that yields one integer, not just counts; the review test uses it to fetch a
    // row id.
    std::int64_t count(const std::string& sql) { return profile.db()->scalar(sql).as_int(); }

    // The profile must be declared before the client, since the client's initializer uses it and
    // members are initialized in declaration order.
    TestProfile profile;
    TestClient client = profile.client();
};

// Covers the whole life of a token: the preview creates it, the first approval uses it up, and a
// second approval with it is refused.
TEST_F(ImportsPage, PreviewShowsTheRowsAndApprovalImportsThemOnce) {
    const auto page = preview();
    ASSERT_EQ(page.status, 200);
    EXPECT_THAT(page.body, HasSubstr("CORNER GROCER"));
    EXPECT_THAT(page.body, HasSubstr("2024-01-09"));
    const std::string token = staged_token_in(page.body);
    ASSERT_EQ(token.size(), 32u) << page.body;
    // A preview must leave the ledger alone; up to here the upload exists only as a staged row.
    EXPECT_EQ(count("SELECT count(*) FROM transactions"), 0);
    EXPECT_EQ(profile.db()->scalar("SELECT filename FROM staged_imports").as_text(), "my_bank.csv");

    const auto imported = approve(token);
    EXPECT_THAT(imported.body,
                HasSubstr("Imported 2 transactions; merged 0 overlaps; queued 0 for review; "
                          "ignored 0 duplicates; automatically resolved 0 transfer side(s)."));
    EXPECT_EQ(count("SELECT count(*) FROM transactions"), 2);
    // Approval removes the staged row and leaves one undo journal marked ready. The missing staged
    // row is why the repeated approval below finds nothing, and the transaction count stays at 2
    // instead of becoming 4.
    EXPECT_EQ(count("SELECT count(*) FROM staged_imports"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM import_batch_undo WHERE status = 'ready'"), 1);

    EXPECT_THAT(approve(token).body, HasSubstr("That staged preview is invalid or has expired."));
    EXPECT_EQ(count("SELECT count(*) FROM transactions"), 2);
}

// Adds two altered copies of a real staged row, so each refusal has one known cause: too old, or
// content that no longer matches its hash.
TEST_F(ImportsPage, ApprovalRefusesTokensThatAreMalformedExpiredOrTampered) {
    const std::string token = staged_token_in(preview().body);
    ASSERT_FALSE(token.empty());
    {
        auto db = profile.db();
        // There is one staged row at this point, so the SELECT without a WHERE copies exactly that
        // one, with a creation time two days back.
        db->execute(
            "INSERT INTO staged_imports (token, filename, content, content_sha256, "
            "created_at) SELECT 'old-token-aaaaaaaaaaaaaaaa', filename, content, "
            "content_sha256, datetime('now', '-2 days') FROM staged_imports");
        // Two staged rows exist by now, hence the filter on the token. The amount changes from
        // 42.10 to 4210 while content_sha256 is copied as it was, so content and hash disagree.
        // The casts let replace work on text and then store a BLOB again.
        db->execute(
            "INSERT INTO staged_imports (token, filename, content, content_sha256) "
            "SELECT 'bent-token-aaaaaaaaaaaaaaa', filename, "
            "CAST(replace(CAST(content AS TEXT), '42.10', '4210') AS BLOB), "
            "content_sha256 FROM staged_imports WHERE token = :t",
            {{":t", token}});
        // The approvals below go through the client, which can see these rows only once they are
        // committed.
        db->commit();
    }
    // The second candidate keeps the full 32 characters and changes just the last two, so it is
    // not refused for its length. Malformed, unknown and expired tokens share one sentence; the
    // integrity failure has its own.
    const std::pair<std::string, std::string> cases[] = {
        {"short", "That staged preview is invalid or has expired."},
        {token.substr(0, 30) + "!?", "That staged preview is invalid or has expired."},
        {"old-token-aaaaaaaaaaaaaaaa", "That staged preview is invalid or has expired."},
        {"bent-token-aaaaaaaaaaaaaaa", "The staged import failed its integrity check."},
    };
    for (const auto& [candidate, sentence] : cases) {
        EXPECT_THAT(approve(candidate).body, HasSubstr(sentence)) << "input: " << candidate;
    }
    // None of the four refusals may leave a transaction or even an empty batch behind.
    EXPECT_EQ(count("SELECT count(*) FROM transactions"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM import_batches"), 0);
}

// A busy database has to show up as a message on a page that still renders, and must not cost the
// user the staged file.
TEST_F(ImportsPage, AProfileLockedByAnotherWriterIsAFlashedErrorNotAFailure) {
    const std::string token = staged_token_in(preview().body);
    ASSERT_FALSE(token.empty());
    // Another process holds the write lock for longer than the busy time-out, as the import
    // command does while it writes a large file.
    auto writer = profile.db();
    // An immediate transaction takes SQLite's write lock at once instead of waiting for the first
    // write, so the lock is held before any request is sent.
    writer->begin_immediate();
    writer->execute("INSERT INTO accounts (name) VALUES ('Held by the other writer')");

    // Loading the page and approving are both expected to meet the lock. Each must still answer
    // 200 and include the recent-imports section, not just the error.
    for (const bool approving : {false, true}) {
        const auto page = approving ? approve(token) : client.get("/imports");
        EXPECT_EQ(page.status, 200) << "approving: " << approving;
        EXPECT_THAT(page.body, HasSubstr("<p class=\"flash flash-error\">database is locked</p>"))
            << "approving: " << approving;
        EXPECT_THAT(page.body, HasSubstr("id=\"recent-imports\"")) << "approving: " << approving;
    }
    // The lock has to be released before the last approval can succeed. The checks in between show
    // that the failed approval created no batch and kept the staged row, which is why the same
    // token still works.
    writer->rollback();
    EXPECT_EQ(count("SELECT count(*) FROM import_batches"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM staged_imports"), 1);
    EXPECT_THAT(approve(token).body, HasSubstr("Imported 2 transactions;"));
}

// Runs an import and its undo, then requires each journaled table except the audit log to equal
// the snapshot taken at the start.
TEST_F(ImportsPage, UndoPutsBackExactlyWhatTheImportChanged) {
    // Taken before the upload, while January is still closed, so the final comparison also proves
    // that the closing row comes back with its note.
    const nlohmann::json before = ledger_state();
    const auto audit_before = count("SELECT count(*) FROM audit_log");
    approve(staged_token_in(preview().body));
    EXPECT_EQ(count("SELECT count(*) FROM month_reconciliations"), 0);  // the import reopened it
    const auto batch = newest_batch();
    const std::string path = "/imports/batches/" + std::to_string(batch) + "/undo";

    // Lower case is refused, and the two transactions must still be there afterwards.
    const auto wrong = client.follow(client.post(path, {{"confirmation", "undo"}}));
    EXPECT_THAT(wrong.body, HasSubstr("Type UNDO exactly to confirm this rollback."));
    EXPECT_EQ(count("SELECT count(*) FROM transactions"), 2);

    // Blanks around the word are accepted, although its case is not. The redirect is checked first
    // and followed separately, because follow returns the next page and not this 302.
    const auto done = client.post(path, {{"confirmation", " UNDO "}});
    EXPECT_EQ(done.status, 302);
    EXPECT_THAT(done.header("Location"), HasSubstr("/imports#recent-imports"));
    EXPECT_THAT(client.follow(done).body, HasSubstr("Import undone."));
    EXPECT_EQ(ledger_state(), before);
    EXPECT_EQ(count("SELECT count(*) FROM audit_log WHERE entity_type = 'import_batch' AND "
                    "action = 'undone'"),
              1);
    // The undo adds to the audit log and does not rewind it. A lower bound is used, so further
    // entries do not break the test.
    EXPECT_GE(count("SELECT count(*) FROM audit_log"), audit_before + 1);
    // The batch row outlives its transactions and remains as a record that the import took place.
    EXPECT_EQ(count("SELECT count(*) FROM import_batches"), 1);

    // After an undo the stored journal shrinks to a summary: the status reads undone and the row
    // data under tables is gone, so there is nothing left to replay.
    const auto summary = nlohmann::json::parse(
        profile.db()->scalar("SELECT journal_json FROM import_batch_undo").as_text());
    EXPECT_EQ(summary["status"], "undone");
    EXPECT_FALSE(summary.contains("tables"));

    // A second undo reports success and writes nothing.
    EXPECT_THAT(client.follow(client.post(path, {{"confirmation", "UNDO"}})).body,
                HasSubstr("Import undone."));
    EXPECT_EQ(ledger_state(), before);
}

// Each case imports the same file, makes one later change and then tries the undo. The refusal
// must name the right reason and leave the database as it was.
TEST_F(ImportsPage, UndoIsRefusedWhileLaterDataDependsOnTheImport) {
    // closed_before comes last with a default, so only the case that starts with an open month has
    // to spell it out.
    struct Case {
        const char* name;
        const char* later_sql;
        const char* sentence;
        bool closed_before = true;
    };
    // The two month cases run the same SQL but differ in the starting state. If January was closed
    // before, the import removed that row and the journal knows it, so its return is a recreated
    // row. If January was open, the journal holds no such row and the month itself is named. The
    // statement period ends on 5 January, so it covers the grocer row but not the payroll row of
    // the 9th; one covered date is enough.
    const Case cases[] = {
        {"split on an imported row",
         "INSERT INTO transaction_splits (transaction_id, category_id, amount_cents) "
         "SELECT (SELECT min(id) FROM transactions), (SELECT min(id) FROM categories), -100",
         "This import is now used by later data and cannot be undone safely."},
        {"imported row edited",
         "UPDATE transactions SET merchant = 'EDITED' WHERE id = (SELECT min(id) FROM "
         "transactions)",
         "A row created by this import was changed or removed later."},
        {"month closed again", "INSERT INTO month_reconciliations (month) VALUES ('2024-01')",
         "A row removed by this import was recreated later."},
        {"month open before and closed after",
         "INSERT INTO month_reconciliations (month) VALUES ('2024-01')",
         "Month 2024-01 was closed after this import and must be reopened before undo.", false},
        {"statement reconciled over an imported date",
         "INSERT INTO account_statement_reconciliations (account_id, period_start, period_end, "
         "opening_balance_cents, closing_balance_cents, status) SELECT id, '2024-01-01', "
         "'2024-01-05', 0, 0, 'reconciled' FROM accounts WHERE name = 'Checking'",
         "A later statement reconciliation covers this import and must be reopened before undo."},
    };
    for (const auto& c : cases) {
        // A new profile for each case keeps one case's later change from blocking the undo of the
        // next.
        TestProfile fresh;
        {
            auto db = fresh.db();
            db->execute("INSERT INTO accounts (name) VALUES ('Checking')");
            if (c.closed_before) {
                db->execute("INSERT INTO month_reconciliations (month) VALUES ('2024-01')");
            }
            db->commit();
        }
        TestClient browser = fresh.client();
        browser.get("/imports");
        // The import action writes the rows in a single request, with no preview or token in
        // between.
        browser.post_multipart(
            "/imports", {{"action", "import"}, {"account", "Checking"}},
            {{"file", web::UploadedFile{"bank.csv", "text/csv", BANK_CSV, std::nullopt}}});
        const auto batch = fresh.db()->scalar("SELECT max(id) FROM import_batches").as_int();
        {
            auto db = fresh.db();
            db->execute(c.later_sql);
            db->commit();
        }
        // Taken after the later change, so it holds the state the refusal must preserve. The audit
        // log stays in this comparison, which means a refused undo may not add an entry either.
        const auto before = import_tests::whole_journaled_state(*fresh.db());

        const auto answer = browser.follow(browser.post(
            "/imports/batches/" + std::to_string(batch) + "/undo", {{"confirmation", "UNDO"}}));
        EXPECT_THAT(answer.body, HasSubstr(c.sentence)) << "input: " << c.name;
        EXPECT_THAT(answer.body, Not(HasSubstr("Import undone."))) << "input: " << c.name;
        EXPECT_EQ(import_tests::whole_journaled_state(*fresh.db()), before) << "input: " << c.name;
        // Data that blocks an undo is reported as a status, not thrown. Exceptions are for
        // journals that are missing or unreadable, as the next test shows.
        EXPECT_EQ(inspect_import_undo(*fresh.db(), batch)["status"], "blocked")
            << "input: " << c.name;
    }
}

// Feeds hand-written journals to the inspection and checks that each kind of damage has its own
// sentence.
TEST(ImportUndo, JournalsThatCannotBeReadAreRefusedWithTheirSentence) {
    TestProfile profile;
    auto db = profile.db();
    db->execute(
        "INSERT INTO import_batches (filename, imported_count, duplicate_count) "
        "VALUES ('x.csv', 0, 0)");
    // This batch was inserted directly, so it has no journal row yet; the first check depends on
    // that.
    const auto batch = db->last_insert_rowid();
    // The inner catch checks the wording and throws again, so that EXPECT_THROW can still check
    // the exception type.
    EXPECT_THROW(
        {
            try {
                inspect_import_undo(*db, batch);
            } catch (const ImportUndoError& e) {
                EXPECT_STREQ(e.what(), "That import does not have a rollback journal.");
                throw;
            }
        },
        ImportUndoError);
    // The cases go from text that is not JSON, through a wrong version, to wrong content. [1]
    // parses but is an array without a version field, so it gets the version sentence. The last
    // journal has the expected outline, but its inserted row is the number 5 where an object of
    // columns belongs.
    const std::pair<const char*, const char*> cases[] = {
        {"{not json", "That import rollback journal is damaged."},
        {"{\"version\":2,\"tables\":{}}", "That import rollback journal version is unsupported."},
        {"[1]", "That import rollback journal version is unsupported."},
        {"{\"version\":1,\"tables\":{\"receipts\":{\"primary_key\":[\"id\"],\"inserted\":{},"
         "\"deleted\":{},\"updated\":{}}}}",
         "That import rollback journal is invalid."},
        {"{\"version\":1,\"tables\":{\"transactions\":{\"primary_key\":[\"id\"],\"inserted\":"
         "{\"[1]\":5},\"deleted\":{},\"updated\":{}}}}",
         "That import rollback journal is invalid."},
    };
    for (const auto& [journal, sentence] : cases) {
        // The batch keeps its id throughout, so OR REPLACE swaps in the next journal instead of
        // colliding with the previous one.
        db->execute(
            "INSERT OR REPLACE INTO import_batch_undo (batch_id, journal_json) "
            "VALUES (:id, :j)",
            {{":id", batch}, {":j", journal}});
        try {
            inspect_import_undo(*db, batch);
            // Reached only if the inspection accepts the journal; without this line such a case
            // would pass unnoticed.
            ADD_FAILURE() << "input: " << journal;
        } catch (const ImportUndoError& e) {
            EXPECT_EQ(std::string(e.what()), sentence) << "input: " << journal;
        }
    }
}

// Separators and spaces end up as underscores, and leading dots disappear, as in ../../etc/pass
// wd.csv becoming etc_pass_wd.csv. The two bytes of the accented letter and the brackets are
// dropped, which gives caf_1.csv. A name made only of dots comes out empty, so code using the
// result has to cope with that.
TEST(ImportsPageFilename, UploadNamesAreReducedToPlainFileNames) {
    const std::pair<const char*, const char*> cases[] = {
        {"bank.csv", "bank.csv"},
        {"../../etc/pass wd.csv", "etc_pass_wd.csv"},
        {"C:\\Users\\me\\ally.qfx", "C_Users_me_ally.qfx"},
        {"caf\xc3\xa9 (1).csv", "caf_1.csv"},
        {"...", ""},
    };
    for (const auto& [name, expected] : cases) {
        EXPECT_EQ(ledger::safe_upload_filename(name), expected) << "input: " << name;
    }
}

}  // namespace

namespace {

// A decision must carry the fingerprint from the page, so that a choice made on outdated
// information is not applied.
TEST_F(ImportsPage, AReviewDecisionUsesTheFingerprintThePageShowed) {
    {
        auto db = profile.db();
        // Same account, date and amount as the CORNER GROCER row, since -42.10 is -4210 cents, but
        // another merchant. That likeness sends the bank row to the review queue instead of
        // straight into the ledger.
        db->execute(
            "INSERT INTO transactions (external_id, posted_date, merchant, amount_cents, "
            "source, account_id) SELECT 'manual:1', '2024-01-05', 'Xyz', -4210, "
            "'manual', id FROM accounts WHERE name = 'Checking'");
        db->commit();
    }
    const auto page = client.post_multipart(
        "/imports", {{"action", "import"}, {"account", "Checking"}},
        {{"file", web::UploadedFile{"bank.csv", "text/csv", BANK_CSV, std::nullopt}}});
    ASSERT_EQ(count("SELECT count(*) FROM reconciliation_queue WHERE status = 'pending'"), 1)
        << page.body;
    const std::string marker = "name=\"candidate_fingerprint\" value=\"";
    const auto at = page.body.find(marker);
    ASSERT_NE(at, std::string::npos);
    // Takes a fixed 64 characters, the same length as the stale value posted below, so the refusal
    // there comes from the content and not from the length.
    const std::string fingerprint = page.body.substr(at + marker.size(), 64);
    const auto review = count("SELECT id FROM reconciliation_queue");
    const std::string path = "/imports/review/" + std::to_string(review) + "/separate";

    const auto stale =
        client.follow(client.post(path, {{"candidate_fingerprint", std::string(64, '0')}}));
    EXPECT_THAT(stale.body, HasSubstr("Refresh before deciding."));
    // The refused decision must leave the row pending, because the same review is decided again
    // right after.
    EXPECT_EQ(count("SELECT count(*) FROM reconciliation_queue WHERE status = 'pending'"), 1);

    // A return address starting with two slashes would lead a browser to another host, so the
    // redirect is expected to fall back to /imports.
    const auto kept = client.post(
        path, {{"candidate_fingerprint", fingerprint}, {"return_to", "//elsewhere.example"}});
    EXPECT_EQ(kept.header("Location"), "/imports");
    EXPECT_THAT(client.follow(kept).body, HasSubstr("Bank row kept as a separate transaction."));
    EXPECT_EQ(count("SELECT count(*) FROM reconciliation_queue WHERE status = 'pending'"), 0);
}

}  // namespace

// The same user may open the page through the proxy but may not undo an import from there.
TEST(ImportsPageAccess, AnImportCanBeUndoneOnlyFromTheLocalComputer) {
    TestProfile profile(nlohmann::json{{"TAILSCALE_SERVE_ENABLED", true},
                                       {"TAILSCALE_TRUSTED_PROXY_IP", "100.64.0.1"},
                                       {"TAILSCALE_ALLOWED_USERS", {"owner@example.com"}}});
    auto client = profile.client();
    // The client poses as the configured proxy address, and the login header names a user from the
    // allowed list.
    client.remote_addr = "100.64.0.1";
    const web::Headers owner = {{"Tailscale-User-Login", "owner@example.com"}};
    // This page load has to succeed first, since it shows that the 403 below is about the undo and
    // not about the login.
    ASSERT_EQ(client.get("/imports", owner).status, 200);
    web::Headers post = owner;
    // The token is added by hand to the headers, so a missing token cannot be what causes the 403.
    // No batch 1 was imported either, so the refusal must come before the batch is looked up.
    post.emplace("X-CSRF-Token", client.csrf_token());
    const auto res =
        client.post("/imports/batches/1/undo", {{"confirmation", "UNDO"}}, post, false);
    EXPECT_EQ(res.status, 403);
    // The sentence is read from HTML, where the apostrophe appears as an entity.
    EXPECT_NE(
        res.body.find("A file import can be undone only from the owner&apos;s local computer."),
        std::string::npos);
}

// Card credits that await a decision must offer refund as a choice, and the form scraped from the
// page must carry out that decision.
TEST(ImportsPageAccess, DiscoverCreditsAreDecidedAsRefundOrTransferFromThePage) {
    TestProfile profile;
    {
        auto db = profile.db();
        const std::string qfx = testing_support::read_importer_fixture("discover_card.qfx");
        ledger::import_transactions(
            *db, ledger::parse_file("discover_card.qfx", qfx, "discover", "").transactions,
            "discover_card.qfx");
    }
    auto client = profile.client();
    const auto page = client.get("/imports");
    const auto at = page.body.find("It is a refund");
    ASSERT_NE(at, std::string::npos) << "no refund decision offered";
    // Steps back from the refund text to the nearest review marker and searches from there to the
    // end of the page, so no later entry may show a Merge button either.
    EXPECT_EQ(page.body.find("Merge</button>", page.body.rfind("imports-review", at)),
              std::string::npos);
    // The form tag precedes its button text, so the nearest opening tag before that text belongs
    // to the right form. The fingerprint search starts at the same tag to stay with that entry.
    const auto form = page.body.rfind("<form method=\"post\" action=\"", at);
    const auto action_start = form + std::string("<form method=\"post\" action=\"").size();
    const std::string action =
        page.body.substr(action_start, page.body.find('"', action_start) - action_start);
    const auto fp = page.body.find("name=\"candidate_fingerprint\" value=\"", form);
    const auto fp_start = fp + std::string("name=\"candidate_fingerprint\" value=\"").size();
    const std::string fingerprint =
        page.body.substr(fp_start, page.body.find('"', fp_start) - fp_start);
    const auto res = client.post(action, {{"candidate_fingerprint", fingerprint}});
    EXPECT_EQ(res.status, 302);
    auto db = profile.db();
    // The fixture may hold several credits and only one is decided here, so the check asks for at
    // least one.
    EXPECT_GE(
        db->scalar("SELECT count(*) FROM reconciliation_queue WHERE resolution_action = 'refund'")
            .as_int(),
        1);
}

// The preview's stamp and the expiry sweep read the same clock, so a preview expires a day after
// it was made by that clock.
TEST_F(ImportsPage, APreviewIsStagedAtTheClocksTimeAndExpiresADayLater) {
    {
        // The clock is pinned only inside this block; the sweeps below each pin their own time.
        const PinnedClock pinned(PINNED_AT);
        ASSERT_EQ(preview().status, 200);
    }
    EXPECT_EQ(profile.db()->scalar("SELECT created_at FROM staged_imports").as_text(),
              PINNED_STAMP);
    auto db = profile.db();
    {
        // The two sweep times lie two hours apart with the one-day limit between them. The first
        // sweep must remove nothing, or the second would have no row left to count.
        const PinnedClock hours_later("2001-02-04T03:05:06+00:00");
        EXPECT_EQ(remove_expired_staged_imports(*db), 0);
    }
    {
        const PinnedClock day_later("2001-02-04T05:05:06+00:00");
        EXPECT_EQ(remove_expired_staged_imports(*db), 1);
    }
}
