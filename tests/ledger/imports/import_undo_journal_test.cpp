/*
 * Checks the journal that lets an import be undone, from capture through storage to the undo
 * itself. The first tests take a full snapshot of the journaled tables before and after a change,
 * derive a journal from the two, and require the captured journal to match it byte for byte. The
 * later ones build a journal in a fixed order (begin a transaction, capture, change rows, save,
 * commit), then alter the ledger or the stored text and read the verdict of inspect_import_undo.
 * Each case runs in its own profile, so row ids start afresh and can be written as literals.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/crypto.hpp"
#include "core/db.hpp"
#include "core/json_text.hpp"
#include "ledger/imports/import_undo.hpp"
#include "ledger/imports/journal_reference.hpp"
#include "support/test_profile.hpp"

using namespace quorvanta;
using namespace quorvanta::ledger;
using import_tests::whole_journaled_state;
using import_tests::whole_state_journal;
using ::testing::HasSubstr;

namespace {

// Returns whatever text the batch's row holds at that moment: the full journal after a save, but a
// summary with the journal's hash once the batch has been undone.
std::string stored_journal(Db& db, std::int64_t batch) {
    return db
        .scalar("SELECT journal_json FROM import_batch_undo WHERE batch_id = :b", {{":b", batch}})
        .as_text();
}

// Takes the highest id as the latest batch, so call it only after an import has added one.
std::int64_t newest_batch(Db& db) {
    return db.scalar("SELECT max(id) FROM import_batches").as_int();
}

// An upload through the page, the way the owner imports a file.
void import_from_page(TestProfile& profile, const std::string& name, const std::string& bytes,
                      const std::string& institution, const std::string& account) {
    // The page is fetched before the form is posted, in the order a browser would do it. The
    // assertion below is fatal only to this helper: on failure it returns from here and the
    // calling test carries on to its journal comparison.
    auto client = profile.client();
    client.get("/imports");
    const auto page = client.post_multipart(
        "/imports", {{"action", "import"}, {"institution", institution}, {"account", account}},
        {{"file", web::UploadedFile{name, "text/csv", bytes, std::nullopt}}});
    ASSERT_THAT(page.body, HasSubstr("Imported ")) << name;
}

struct PageCase {
    const char* name;
    const char* seed_sql;
    const char* file_name;
    const char* file;
    const char* institution;
    const char* account;
    const char* must_show;  ///< a sign in the journal that the case did what it is for
};

TEST(ImportJournal, APageImportIsJournaledExactlyAsTheWholeLedgerDifference) {
    // The rows are built to meet each other. In the first case -42.10 on 2024-01-05 equals the
    // seeded -4210 cents, two PAYROLL rows are identical, and the accents, quotes, backslash and
    // line break put string escaping under the byte-exact comparison. In the second, - $20.00
    // equals the bank row of -2000 dated two days later. In the third, -500.00 is the opposite of
    // the seeded 50000, also two days apart.
    const PageCase cases[] = {
        {"new rows, names, merges and a reopened month",
         "INSERT INTO accounts (name) VALUES ('Checking');"
         "INSERT INTO transactions (posted_date, merchant, amount_cents, source, account_id) "
         "SELECT '2024-01-05', 'Corner Grocer', -4210, 'manual', id FROM accounts "
         "WHERE name = 'Checking';"
         "INSERT INTO month_reconciliations (month, note) VALUES ('2024-01', 'closed');",
         "bank.csv",
         "Date,Merchant,Amount,Category,Notes\n"
         "2024-01-05,CORNER GROCER,-42.10,,\n"
         "2024-01-06,Caf\xc3\xa9 \"Zo\xc3\xab\" \\ 20%,-3.50,Coffee Shops,\"two\nlines\"\n"
         "2024-01-07,PAYROLL,1500.00,,\n"
         "2024-01-07,PAYROLL,1500.00,,\n",
         "ally", "Checking", "\"month_reconciliations\""},
        {"a Venmo statement re-marking older bank rows",
         "INSERT INTO accounts (name) VALUES ('Checking');"
         "INSERT INTO transactions (external_id, posted_date, merchant, raw_description, "
         "amount_cents, source, account_id) SELECT 'csv:old', '2024-03-04', "
         "'VENMO DES:PAYMENT ID:1', 'VENMO DES:PAYMENT ID:1', -2000, 'ally:bank.csv', id "
         "FROM accounts WHERE name = 'Checking';",
         "venmo.csv",
         ",ID,Datetime,Type,Status,Note,From,To,Amount (total)\n"
         ",9001,2024-03-02T10:00:00,Payment,Complete,Dinner,Sam Doe,Alex,- $20.00\n",
         "", "", "\"updated\":{\"["},
        {"a transfer paired after the import",
         "INSERT INTO accounts (name) VALUES ('Checking');"
         "INSERT INTO accounts (name, kind) VALUES ('HYSA', 'savings');"
         "INSERT INTO transactions (posted_date, merchant, amount_cents, account_id, "
         "reporting_kind) SELECT '2026-03-05', 'TRANSFER FROM CHK HYSA', 50000, id, 'transfer' "
         "FROM accounts WHERE name = 'HYSA';",
         "bank.csv",
         "Date,Merchant,Amount,Category\n2026-03-03,TRANSFER TO HYSA 1234,-500.00,Transfers\n",
         "ally", "Checking", "\"transfer_group_members\""},
    };
    for (const auto& c : cases) {
        TestProfile profile;
        {
            // The inner scope ends this handle's life before the page import runs.
            auto db = profile.db();
            db->execute_script(c.seed_sql);
        }
        // Must come after the seed and before the upload, or seeded rows would count as changes
        // made by the import.
        const nlohmann::json before = whole_journaled_state(*profile.db());
        import_from_page(profile, c.file_name, c.file, c.institution, c.account);
        auto db = profile.db();
        const std::string journal = stored_journal(*db, newest_batch(*db));
        EXPECT_EQ(journal, whole_state_journal(before, whole_journaled_state(*db)))
            << "input: " << c.name;
        // Equality alone would also hold if the import had changed little and both journals were
        // equally bare; this proves the case reached the table or update it targets.
        EXPECT_THAT(journal, HasSubstr(c.must_show)) << "input: " << c.name;
    }
}

struct CaptureCase {
    // Names the case in failure messages.
    const char* name;
    const char* change_sql;
};

// Every way a row can change inside the transaction, whoever changes it.
TEST(ImportJournal, TheCaptureSeesEveryChangeTheWholeDifferenceSees) {
    // The literal ids rely on insertion order: Checking is account 1 and Savings is account 2. The
    // alias and transactions B and C hang on account 2, so deleting it reaches rows in other
    // tables that the statement never names.
    const char* seed =
        "INSERT INTO import_batches (filename, imported_count, duplicate_count) "
        "VALUES ('x.csv', 0, 0);"
        "INSERT INTO accounts (name) VALUES ('Checking'), ('Savings');"
        "INSERT INTO account_aliases (institution_key, alias_name, account_id) "
        "VALUES ('ally', 'Joint', 2);"
        "INSERT INTO categories (name) VALUES ('Coffee');"
        "INSERT INTO category_aliases (alias_name, category_id) "
        "SELECT 'Cafe', id FROM categories WHERE name = 'Coffee';"
        "INSERT INTO month_reconciliations (month) VALUES ('2024-01'), ('2024-05');"
        "INSERT INTO transactions (posted_date, merchant, amount_cents, account_id) VALUES "
        "('2024-01-02', 'A', -100, 1), ('2024-02-02', 'B', -200, 2), ('2024-03-02', 'C', -300, 2);";
    // SQLite's REPLACE removes the conflicting row without firing delete triggers unless recursive
    // triggers are on, so those cases cover a removal that no DELETE statement announces. The last
    // three cases end where they began, and since the expected journal compares only end states,
    // the capture must not report the steps in between.
    const CaptureCase cases[] = {
        {"a row written by a schema trigger",
         "UPDATE transactions SET notes = 'seen' WHERE merchant = 'A'"},
        {"rows deleted and set to null by cascading keys", "DELETE FROM accounts WHERE id = 2"},
        {"a key replaced",
         "INSERT OR REPLACE INTO category_aliases (alias_name, category_id) "
         "SELECT 'Cafe', id FROM categories WHERE name = 'Coffee'"},
        {"a row replaced through another unique column",
         "INSERT OR REPLACE INTO accounts (name, kind) VALUES ('Savings', 'savings')"},
        {"a whole table emptied", "DELETE FROM category_aliases"},
        {"a text key changed in place",
         "UPDATE month_reconciliations SET month = '2024-06' WHERE month = '2024-05'"},
        {"a row id changed", "UPDATE transactions SET id = 99 WHERE merchant = 'C'"},
        {"a row made and removed again",
         "INSERT INTO categories (name) VALUES ('Brief'); DELETE FROM categories WHERE name = "
         "'Brief'"},
        {"a row changed and changed back",
         "UPDATE categories SET essential = 1; UPDATE categories SET essential = 0"},
        {"work rolled back to a savepoint",
         "SAVEPOINT s; INSERT INTO categories (name) VALUES ('Lost'); ROLLBACK TO s; RELEASE s"},
    };
    for (const auto& c : cases) {
        TestProfile profile;
        auto db = profile.db();
        db->execute_script(seed);
        // The transaction opens first because a capture is refused outside one. The snapshot and
        // the capture then follow with no write between them, so both start from the same state.
        db->begin_immediate();
        const nlohmann::json before = whole_journaled_state(*db);
        const auto capture = capture_import_state(*db);
        db->execute_script(c.change_sql);
        // Saved before the commit, so the journal and the changes it describes land together or
        // not at all.
        const std::string journal = save_import_journal(*db, 1, *capture);
        EXPECT_EQ(journal, whole_state_journal(before, whole_journaled_state(*db)))
            << "input: " << c.name;
        db->commit();
        // The text handed back by the save must be the text that was stored, since undo works from
        // the stored copy.
        EXPECT_EQ(stored_journal(*db, 1), journal) << "input: " << c.name;
    }
}

TEST(ImportJournal, ACaptureStartsInsideTheImportsTransaction) {
    TestProfile profile;
    auto db = profile.db();
    // No transaction has been begun on this fresh handle, so the call has to throw rather than
    // start recording.
    EXPECT_THROW(capture_import_state(*db), std::logic_error);
}

// A journal of `rows` new rows (ids 1..rows) and the batch it belongs to, committed.
std::int64_t journal_new_rows(Db& db, int rows) {
    // The account and the batch row are committed before the capture begins, so neither is
    // journaled and undoing the batch leaves the account in place. The insert further down refers
    // to this account as id 1.
    db.execute("INSERT INTO accounts (name) VALUES ('Checking')");
    db.execute(
        "INSERT INTO import_batches (filename, imported_count, duplicate_count) "
        "VALUES ('big.csv', 0, 0)");
    // Read before any other insert, which would replace the value.
    const std::int64_t batch = db.last_insert_rowid();
    db.commit();
    db.begin_immediate();
    const auto capture = capture_import_state(db);
    // Starting from an empty table gives ids 1 to rows. The day is 1 + i % 28, so it stays within
    // 01 to 28 and is valid in February for any row count.
    db.execute(R"sql(
        WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < :rows)
        INSERT INTO transactions (external_id, posted_date, merchant, amount_cents, account_id)
        SELECT 'csv:' || i, '2024-02-' || printf('%02d', 1 + i % 28), 'SHOP ' || i, -i, 1
        FROM n)sql",
               {{":rows", rows}});
    save_import_journal(db, batch, *capture);
    db.commit();
    return batch;
}

struct LaterCase {
    const char* name;
    const char* later_sql;
    const char* reason;
    std::int64_t inserted;  ///< the count reached when the reason was found
};

// Large batches are checked in chunks and with one pass over referring tables; each way must
// still find the first row that no longer holds and every later reference.
TEST(ImportUndo, LargeBatchesAreCheckedRowByRowAndForEveryLaterReference) {
    constexpr int ROWS = 1200;
    // A digit sorts before the closing bracket, so [1000] is first and [1001] second, which stops
    // the count at 2. Only [99] and [9] follow [999], so it is row 1200 - 2 = 1198. In the
    // reference cases every imported row still holds, so the count reaches 1200 before the
    // reference is found.
    const LaterCase cases[] = {
        {"nothing later", "", "", ROWS},
        // Keys sort as text: [1000], [1001], ..., [999], [99], [9].
        {"an imported row edited", "UPDATE transactions SET notes = 'x' WHERE id = 1001",
         "A row created by this import was changed or removed later.", 2},
        {"an imported row deleted", "DELETE FROM transactions WHERE id = 999",
         "A row created by this import was changed or removed later.", 1198},
        {"an event on an imported row",
         "INSERT INTO reconciliation_events (transaction_id, action) VALUES (777, 'later')",
         "This import is now used by later data and cannot be undone safely.", ROWS},
        {"a split of an imported row",
         "INSERT INTO categories (name) VALUES ('Later');"
         "INSERT INTO transaction_splits (transaction_id, category_id, amount_cents) "
         "SELECT 1100, id, -1 FROM categories WHERE name = 'Later'",
         "This import is now used by later data and cannot be undone safely.", ROWS},
        {"a later soft duplicate of an imported row",
         "INSERT INTO transactions (posted_date, merchant, amount_cents, duplicate_of_id) "
         "VALUES ('2024-06-01', 'LATER', -5, 600)",
         "This import is now used by later data and cannot be undone safely.", ROWS},
    };
    for (const auto& c : cases) {
        TestProfile profile;
        auto db = profile.db();
        const std::int64_t batch = journal_new_rows(*db, ROWS);
        // Runs after the journal is committed, so these changes count as later ones and not as
        // part of the import.
        db->execute_script(c.later_sql);
        const nlohmann::json state = inspect_import_undo(*db, batch);
        EXPECT_EQ(state["reason"], c.reason) << "input: " << c.name;
        EXPECT_EQ(state["inserted"], c.inserted) << "input: " << c.name;
        EXPECT_EQ(state["status"], *c.reason ? "blocked" : "ready") << "input: " << c.name;
    }
}

TEST(ImportUndo, RowsFarApartAreCheckedAsClosely) {
    TestProfile profile;
    auto db = profile.db();
    db->execute(R"sql(
        WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000)
        INSERT INTO transactions (posted_date, merchant, amount_cents)
        SELECT '2024-04-01', 'OLD ' || i, -i FROM n)sql");
    db->execute(
        "INSERT INTO import_batches (filename, imported_count, duplicate_count) "
        "VALUES ('far.csv', 0, 0)");
    db->commit();
    db->begin_immediate();
    const auto capture = capture_import_state(*db);
    // The ids in each pair lie thousands apart, so the rows to check are a sparse handful in a
    // table of 3000.
    db->execute("UPDATE transactions SET notes = 'marked' WHERE id IN (2, 2900)");
    db->execute("DELETE FROM transactions WHERE id IN (5, 2500)");
    save_import_journal(*db, 1, *capture);
    db->commit();
    EXPECT_EQ(inspect_import_undo(*db, 1)["status"], "ready");

    // The id is given explicitly to take the place of a deleted row; a different merchant and
    // amount do not matter, because the key being in use again is enough to block.
    db->execute(
        "INSERT INTO transactions (id, posted_date, merchant, amount_cents) "
        "VALUES (2500, '2024-04-01', 'AGAIN', -1)");
    db->commit();
    const nlohmann::json recreated = inspect_import_undo(*db, 1);
    EXPECT_EQ(recreated["reason"], "A row removed by this import was recreated later.");
    EXPECT_EQ(recreated["deleted"], 1);  // [2500] comes before [5]
    db->execute("UPDATE transactions SET notes = 'again' WHERE id = 2900");
    db->commit();
    // Row 2500 is still recreated at this point, yet the reason is now the edit, so changed rows
    // are judged before removed ones.
    const nlohmann::json edited = inspect_import_undo(*db, 1);
    EXPECT_EQ(edited["reason"], "A row changed by this import was edited again later.");
    EXPECT_EQ(edited["updated"], 1);  // [2900] comes before [2]
}

TEST(ImportUndo, AJournalStoredInAnotherJsonLayoutReadsAndUndoesAsItsCanonicalForm) {
    TestProfile profile;
    auto db = profile.db();
    const nlohmann::json before = whole_journaled_state(*db);
    const std::int64_t batch = journal_new_rows(*db, 3);
    const std::string canonical = stored_journal(*db, batch);
    // The same journal with blanks and the keys of every object in reverse order.
    const auto reversed = [](const nlohmann::json& value, auto&& self) -> nlohmann::ordered_json {
        // Arrays and plain values are converted as they stand; only objects are rebuilt. A json
        // object iterates in key order and ordered_json keeps insertion order, so walking
        // backwards reverses the keys. The lambda receives itself as an argument because it cannot
        // name itself in its own body.
        if (!value.is_object()) return nlohmann::ordered_json(value);
        nlohmann::ordered_json out = nlohmann::ordered_json::object();
        for (auto it = value.rbegin(); it != value.rend(); ++it) out[it.key()] = self(*it, self);
        return out;
    };
    const std::string relaid = reversed(nlohmann::json::parse(canonical), reversed).dump(2);
    db->execute("UPDATE import_batch_undo SET journal_json = :j", {{":j", relaid}});
    db->commit();

    const nlohmann::json state = inspect_import_undo(*db, batch);
    EXPECT_EQ(state["status"], "ready");
    EXPECT_EQ(state["inserted"], 3);
    EXPECT_EQ(undo_import_batch(*db, batch)["status"], "undone");
    const auto summary = nlohmann::json::parse(stored_journal(*db, batch));
    // The hash is that of the canonical text, not of the rearranged text that was actually stored,
    // so layout has no effect on it.
    EXPECT_EQ(summary["journal_sha256"], crypto::sha256_hex(canonical));
    nlohmann::json after = whole_journaled_state(*db);
    // The audit log is dropped from both sides, so the comparison makes no claim about it.
    after.erase("audit_log");
    nlohmann::json expected = before;
    expected.erase("audit_log");
    expected["accounts"] = after["accounts"];  // made before the capture, so not undone
    EXPECT_EQ(after, expected);
}

}  // namespace
