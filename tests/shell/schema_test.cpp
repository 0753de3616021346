/*
 * Runs the embedded schema script against real database files and checks what the resulting
 * tables, indexes and triggers do. The first tests look at the script itself: its object counts, a
 * second run and its embedding. SchemaChecks seeds a started profile and tries statements that the
 * constraints should refuse or accept. SchemaTriggers seeds rows spread over four months, closes
 * months and reads which closes a write removes. In both fixtures SetUp runs before each test on
 * its own folder, so tests share no rows, though cases inside one test may.
 */
#include "shell/schema.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "profile_fixture.hpp"

using namespace quorvanta;
using namespace quorvanta::testing;

namespace {

// A month counts as closed while it has a row in month_reconciliations, so a reopened month shows
// up here as a missing one. Returning a set lets callers compare without regard to row order.
std::set<std::string> closed_months(Db& db) {
    std::set<std::string> months;
    for (const auto& row : db.query("SELECT month FROM month_reconciliations")) {
        months.insert(row["month"].as_text());
    }
    return months;
}

}  // namespace

// Opens a new database with Db::open, not a started profile, so the counts cover what the script
// makes and nothing that start-up adds. Adding or dropping an object in the schema means changing
// these numbers.
TEST(SchemaScript, CreatesEveryTableIndexAndTriggerAndCanRunAgain) {
    TempDir dir;
    auto db = Db::open(profile_path(dir));
    // The second pass runs over existing objects: it must neither fail on them nor change a count.
    for (int run = 0; run < 2; ++run) {
        db->execute_script(shell::SCHEMA);
        EXPECT_EQ(schema_objects(*db, "table"), 46) << "run " << run;
        EXPECT_EQ(schema_objects(*db, "index"), 33) << "run " << run;
        EXPECT_EQ(schema_objects(*db, "trigger"), 17) << "run " << run;
    }
    // Counts partial unique indexes, those whose stored SQL has a WHERE. Indexes that SQLite makes
    // by itself for UNIQUE or PRIMARY KEY have NULL in the sql column, so LIKE skips them.
    EXPECT_EQ(count(*db, R"sql(
        SELECT COUNT(*) FROM sqlite_master
        WHERE type = 'index' AND sql LIKE 'CREATE UNIQUE INDEX%' AND sql LIKE '%WHERE%')sql"),
              3);
    EXPECT_EQ(count(*db,
                    "SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' "
                    "AND name LIKE 'reopen_month%'"),
              15);
    // These two exist only through start-up additions, so they end their tables everywhere.
    const auto items = db->table_columns("receipt_items");
    EXPECT_EQ(std::count(items.begin(), items.end(), "product_id"), 0);
    const auto queue = db->table_columns("reconciliation_queue");
    EXPECT_EQ(std::count(queue.begin(), queue.end(), "review_reason"), 0);
    // SQLite refuses a BEGIN inside an open transaction, so a script that left one open would
    // break a later BEGIN on this connection.
    EXPECT_FALSE(db->in_transaction());
}

TEST(SchemaScript, HoldsNoEndOfItsEmbeddingDelimiter) {
    // A raw string literal ends at the first match of its delimiter, so this text inside the SQL
    // would cut the script off there.
    EXPECT_EQ(shell::SCHEMA.find(")quorvanta_schema\""), std::string_view::npos);
    EXPECT_GT(shell::SCHEMA.size(), 10000u) << "the embedded script looks truncated";
}

// One started profile with a row of most tables that the cases below refer to.
class SchemaChecks : public ::testing::Test {
protected:
    void SetUp() override {
        db = started_profile(dir);
        // Ids are explicit because the cases name them directly. Several seeds are the first half
        // of a duplicate that a case completes: 'Checking' against 'CHECKING', the hash 'sha-1',
        // and Acme's pay date 2026-03-13. printf('%.64c', 'f') makes SQLite repeat the character
        // 64 times.
        db->execute_script(R"sql(
            INSERT INTO accounts (id, name) VALUES (2, 'Checking');
            INSERT INTO transactions (id, posted_date, merchant, amount_cents, account_id)
            VALUES (1, '2026-03-05', 'Market', -1200, 2);
            INSERT INTO receipts (id, file_path, file_sha256, original_filename)
            VALUES (1, 'a.png', 'sha-1', 'a.png'), (2, 'b.png', 'sha-2', 'b.png');
            INSERT INTO receipt_extractions (id, receipt_id, engine, model) VALUES (1, 1, 'ocr', 'x');
            INSERT INTO receipt_items (id, receipt_id, raw_name, normalized_name, line_total_cents)
            VALUES (1, 1, 'MILK', 'milk', 399);
            INSERT INTO products (id, canonical_name) VALUES (1, 'Milk'), (2, 'Bread');
            INSERT INTO recurring_commitments (id, name) VALUES (1, 'Rent');
            INSERT INTO simplefin_connections (id, connection_key, access_url_fingerprint,
                                               access_url_ciphertext)
            VALUES (1, 'k', printf('%.64c', 'f'), 'c');
            INSERT INTO payroll_records (employer, pay_date, gross_pay_cents)
            VALUES ('Acme', '2026-03-13', 500000);
            INSERT INTO retirement_statement_records (account_id, period_start, period_end,
                                                      opening_balance_cents, ending_balance_cents)
            VALUES (2, '2026-01-01', '2026-03-31', 0, 0);)sql");
    }

    // Declared before db because members are destroyed in reverse order: the connection goes
    // first, then the folder object.
    TempDir dir;
    std::unique_ptr<Db> db;
};

TEST_F(SchemaChecks, RefuseWhatTheTablesForbidAndAcceptTheRest) {
    struct Case {
        const char* sql;
        bool refused;
    };
    // Some limits are tried on both sides: year 2100 is accepted and 2101 refused. Some uniqueness
    // rules depend on other columns: a second simplefin account linked to ledger account 2 is
    // refused, while two with no ledger account are both accepted. In the same way a withdrawn
    // outbox row leaves room for a pending one on the same receipt item, and an armed capture does
    // not stop captured or expired ones.
    const Case cases[] = {
        {"INSERT INTO transactions (posted_date, merchant, amount_cents) "
         "VALUES ('2026-03-06', 'Zero', 0)",
         true},
        {"INSERT INTO transactions (posted_date, merchant, amount_cents, reporting_kind) "
         "VALUES ('2026-03-06', 'Odd', 5, 'gift')",
         true},
        {"INSERT INTO categories (name) VALUES ('groceries')", true},
        {"INSERT INTO categories (name) VALUES ('Grocery')", false},
        {"INSERT INTO accounts (name) VALUES ('CHECKING')", true},
        {"INSERT INTO recurring_occurrence_reviews (commitment_id, expected_date, "
         "reviewed_direction, reason) VALUES (1, '2026-03-01', 'expense', '   ')",
         true},
        {"INSERT INTO recurring_occurrence_reviews (commitment_id, expected_date, "
         "reviewed_direction, reason) VALUES (1, '2026-03-01', 'expense', 'Paid in cash')",
         false},
        {"INSERT INTO household_profile (id, profile_key) VALUES (2, printf('%.32c', 'a'))", true},
        {"UPDATE household_profile SET profile_key = printf('%.31c', 'a')", true},
        {"INSERT INTO insight_analysis_runs (year, provider, answer_json, context_digest) "
         "VALUES (1999, 'p', '{}', printf('%.64c', 'd'))",
         true},
        {"INSERT INTO insight_analysis_runs (year, provider, answer_json, context_digest) "
         "VALUES (2101, 'p', '{}', printf('%.64c', 'd'))",
         true},
        {"INSERT INTO insight_analysis_runs (year, provider, answer_json, context_digest) "
         "VALUES (2100, 'p', '{}', printf('%.64c', 'd'))",
         false},
        {"INSERT INTO payroll_records (employer, pay_date, gross_pay_cents) "
         "VALUES ('Acme', '2026-03-13', 1)",
         true},
        {"INSERT INTO payroll_records (employer, pay_date, gross_pay_cents, period_start, "
         "period_end) VALUES ('Acme', '2026-03-27', 1, '2026-03-20', '2026-03-10')",
         true},
        {"INSERT INTO payroll_records (employer, pay_date, gross_pay_cents, "
         "employee_election_percent) VALUES ('Acme', '2026-04-10', 1, 100.5)",
         true},
        {"INSERT INTO payroll_records (employer, pay_date, gross_pay_cents, "
         "employee_election_percent) VALUES ('Acme', '2026-04-10', 1, 100)",
         false},
        {"INSERT INTO retirement_statement_records (account_id, period_start, period_end, "
         "opening_balance_cents, ending_balance_cents) "
         "VALUES (2, '2026-02-01', '2026-03-31', 0, 0)",
         true},
        {"INSERT INTO retirement_statement_records (account_id, period_start, period_end, "
         "opening_balance_cents, ending_balance_cents) "
         "VALUES (2, '2026-05-01', '2026-04-30', 0, 0)",
         true},
        {"INSERT INTO receipts (file_path, file_sha256, original_filename) "
         "VALUES ('c.png', 'sha-1', 'c.png')",
         true},
        {"INSERT INTO receipts (file_path, file_sha256, original_filename, total_cents) "
         "VALUES ('c.png', 'sha-3', 'c.png', 0)",
         true},
        {"INSERT INTO receipts (file_path, file_sha256, original_filename, currency) "
         "VALUES ('c.png', 'sha-3', 'c.png', 'EURO')",
         true},
        {"INSERT INTO receipt_items (receipt_id, raw_name, normalized_name, line_total_cents, "
         "price_status) VALUES (1, 'X', 'x', 1, 'maybe')",
         true},
        {"INSERT INTO receipt_items (receipt_id, raw_name, normalized_name, line_total_cents, "
         "category_confidence_basis_points) VALUES (1, 'X', 'x', 1, 10001)",
         true},
        {"INSERT INTO web_receipt_captures (token, retailer, source_url, download_dir, status, "
         "expires_at) VALUES ('t1', 'r', 'u', '/dl', 'armed', 'x')",
         false},
        {"INSERT INTO web_receipt_captures (token, retailer, source_url, download_dir, status, "
         "expires_at) VALUES ('t2', 'r', 'u', '/dl', 'importing', 'x')",
         true},
        {"INSERT INTO web_receipt_captures (token, retailer, source_url, download_dir, status, "
         "expires_at) VALUES ('t3', 'r', 'u', '/dl', 'captured', 'x')",
         false},
        {"INSERT INTO web_receipt_captures (token, retailer, source_url, download_dir, status, "
         "expires_at) VALUES ('t4', 'r', 'u', '/dl', 'expired', 'x')",
         false},
        {"INSERT INTO plovek_contribution_outbox (receipt_item_id, contribution_id, product_name, "
         "store_name, store_postal_code, observed_date, price_cents, payload_json, payload_sha256, "
         "status, approved_at) VALUES (1, 'c1', 'Milk', 'S', '12345', '2026-03-05', 399, '{}', "
         "'h', 'withdrawn', 'now')",
         false},
        {"INSERT INTO plovek_contribution_outbox (receipt_item_id, contribution_id, product_name, "
         "store_name, store_postal_code, observed_date, price_cents, payload_json, payload_sha256, "
         "status, approved_at) VALUES (1, 'c2', 'Milk', 'S', '12345', '2026-03-05', 399, '{}', "
         "'h', 'pending', 'now')",
         false},
        {"INSERT INTO plovek_contribution_outbox (receipt_item_id, contribution_id, product_name, "
         "store_name, store_postal_code, observed_date, price_cents, payload_json, payload_sha256, "
         "status, approved_at) VALUES (1, 'c3', 'Milk', 'S', '12345', '2026-03-05', 399, '{}', "
         "'h', 'failed', 'now')",
         true},
        {"INSERT INTO plovek_contribution_outbox (receipt_item_id, contribution_id, product_name, "
         "store_name, store_postal_code, observed_date, price_cents, payload_json, payload_sha256, "
         "approved_at) VALUES (NULL, 'c4', 'Milk', 'S', '1234', '2026-03-05', 399, '{}', 'h', "
         "'now')",
         true},
        {"INSERT INTO simplefin_accounts (connection_id, account_key, simplefin_account_id, "
         "institution_name, account_name, ledger_account_id) "
         "VALUES (1, printf('%.64c', 'a'), 'A', 'Bank', 'One', 2)",
         false},
        {"INSERT INTO simplefin_accounts (connection_id, account_key, simplefin_account_id, "
         "institution_name, account_name, ledger_account_id) "
         "VALUES (1, printf('%.64c', 'b'), 'B', 'Bank', 'Two', 2)",
         true},
        {"INSERT INTO simplefin_accounts (connection_id, account_key, simplefin_account_id, "
         "institution_name, account_name) VALUES (1, printf('%.64c', 'c'), 'C', 'Bank', 'Three')",
         false},
        {"INSERT INTO simplefin_accounts (connection_id, account_key, simplefin_account_id, "
         "institution_name, account_name) VALUES (1, printf('%.64c', 'd'), 'D', 'Bank', 'Four')",
         false},
        {"INSERT INTO product_merges (source_product_id, target_product_id) VALUES (1, 1)", true},
        {"INSERT INTO product_merges (source_product_id, target_product_id) VALUES (1, 2)", false},
        {"INSERT INTO month_reconciliations (month) VALUES ('2026/03')", true},
        {"INSERT INTO month_reconciliations (month) VALUES ('2026-3')", true},
        {"INSERT INTO bank_sync_connections (institution, account_label, schedule_monthday) "
         "VALUES ('bank', 'acct', 29)",
         true},
        {"INSERT INTO account_external_flows (account_id, effective_date, amount_cents, flow_type, "
         "source_key) VALUES (2, '2026-03-01', 100, 'contribution', 'gen-1')",
         false},
        {"INSERT INTO account_external_flows (account_id, effective_date, amount_cents, flow_type, "
         "source_key) VALUES (2, '2026-03-02', 100, 'contribution', 'gen-1')",
         true},
        {"INSERT INTO account_external_flows (account_id, effective_date, amount_cents, flow_type) "
         "VALUES (2, '2026-03-03', 100, 'fee')",
         false},
        {"INSERT INTO account_external_flows (account_id, effective_date, amount_cents, flow_type) "
         "VALUES (2, '2026-03-04', 100, 'fee')",
         false},
        {"UPDATE accounts SET legacy_snapshot_key = 'cash_cents' WHERE id = 2", true},
    };
    for (const auto& c : cases) {
        // Only the yes or no is compared, not which rule refused. A new refused case should
        // therefore be valid in every other respect, or it passes for the wrong reason.
        EXPECT_EQ(refused(*db, c.sql), c.refused) << "sql: " << c.sql;
    }
}

TEST_F(SchemaChecks, CategoryDeleteIsRestrictedBySplitsAndClearsTransactions) {
    // Category 100 is used by the split alone and 101 by the transaction alone, so each delete
    // meets one kind of reference: the split blocks it, the transaction lets it through and loses
    // its category.
    db->execute_script(R"sql(
        INSERT INTO categories (id, name) VALUES (100, 'Split target'), (101, 'Plain');
        UPDATE transactions SET category_id = 101 WHERE id = 1;
        INSERT INTO transaction_splits (transaction_id, category_id, amount_cents)
        VALUES (1, 100, -1200);)sql");
    EXPECT_TRUE(refused(*db, "DELETE FROM categories WHERE id = 100"));
    EXPECT_FALSE(refused(*db, "DELETE FROM categories WHERE id = 101"));
    EXPECT_TRUE(db->scalar("SELECT category_id FROM transactions WHERE id = 1").is_null());
}

// Extraction 1 was seeded for receipt 1. A plain foreign key would only ask that the extraction
// exists, so the schema has to compare the receipts as well, both when an item is inserted and
// when it is moved.
TEST_F(SchemaChecks, ReceiptItemExtractionMustBelongToItsReceipt) {
    // The text is part of the expected behaviour: finding it in the error shows that this rule
    // refused the write and not some other constraint.
    const std::string sentence = "receipt item extraction must belong to its receipt";
    try {
        db->execute(
            "INSERT INTO receipt_items (receipt_id, raw_name, normalized_name, "
            "line_total_cents, source_extraction_id) VALUES (2, 'X', 'x', 1, 1)");
        ADD_FAILURE() << "an extraction of another receipt was accepted";
    } catch (const DbError& e) {
        EXPECT_TRUE(e.is_constraint());
        EXPECT_NE(std::string(e.what()).find(sentence), std::string::npos) << e.what();
    }
    // With no extraction there is nothing to match, so NULL is accepted on receipt 2.
    db->execute(
        "INSERT INTO receipt_items (receipt_id, raw_name, normalized_name, "
        "line_total_cents, source_extraction_id) VALUES (2, 'Y', 'y', 1, NULL)");
    // Valid, since item 1 and extraction 1 are both on receipt 1. It creates the link that the
    // next update tries to break from the other side.
    db->execute("UPDATE receipt_items SET source_extraction_id = 1 WHERE id = 1");
    try {
        // Only receipt_id changes here, so a check tied to source_extraction_id alone would miss
        // it.
        db->execute("UPDATE receipt_items SET receipt_id = 2 WHERE id = 1");
        ADD_FAILURE() << "an item moved away from its extraction's receipt";
    } catch (const DbError& e) {
        EXPECT_NE(std::string(e.what()).find(sentence), std::string::npos) << e.what();
    }
    EXPECT_EQ(count(*db, "SELECT receipt_id FROM receipt_items WHERE id = 1"), 1);
}

// Each case closes January to April, makes one write and reads which closes are left; the
// writes are rolled back between cases.
class SchemaTriggers : public ::testing::Test {
protected:
    void SetUp() override {
        db = started_profile(dir);
        // The rows are spread so that the months can be told apart. Transaction 1 in March and 2
        // in April form a transfer across a month end. Receipt 1 was bought in January but created
        // in February, which separates the two dates; receipt 2 has no purchase date, leaving its
        // creation month, February. The queue row is in February as well.
        db->execute_script(R"sql(
            INSERT INTO accounts (id, name) VALUES (2, 'Checking'), (3, 'Savings');
            INSERT INTO transactions (id, posted_date, merchant, amount_cents, account_id)
            VALUES (1, '2026-03-28', 'To savings', -5000, 2),
                   (2, '2026-04-01', 'From checking', 5000, 3),
                   (3, '2026-01-10', 'Market', -700, 2);
            INSERT INTO transfer_groups (id) VALUES (1);
            INSERT INTO transfer_group_members (group_id, transaction_id, role)
            VALUES (1, 1, 'outflow'), (1, 2, 'inflow');
            INSERT INTO receipts (id, file_path, file_sha256, original_filename, purchase_date,
                                  created_at)
            VALUES (1, 'a.png', 'sha-1', 'a.png', '2026-01-15', '2026-02-01 09:00:00'),
                   (2, 'b.png', 'sha-2', 'b.png', NULL, '2026-02-03 09:00:00');
            INSERT INTO receipt_extractions (id, receipt_id, engine, model)
            VALUES (1, 1, 'ocr', 'x');
            INSERT INTO reconciliation_queue (id, external_id, posted_date, merchant,
                                              amount_cents, source, score)
            VALUES (1, 'csv:q1', '2026-02-20', 'Shop', -300, 'csv:file.csv', 80);)sql");
    }

    TempDir dir;
    std::unique_ptr<Db> db;
};

// A write reopens the month it touches, and a move reopens both the old and the new one. Setting
// transaction 1 to 2026-04-02 clears March and April, leaving January and February. Removing one
// transfer member clears both months too, since the pair spans them.
TEST_F(SchemaTriggers, ChangesToAClosedMonthsEvidenceReopenIt) {
    // still_closed lists what must remain, so reopening too many months fails just as reopening
    // too few does.
    struct Case {
        const char* write;
        std::set<std::string> still_closed;
    };
    const std::set<std::string> all = {"2026-01", "2026-02", "2026-03", "2026-04"};
    // Not every column counts: notes on a transaction reopen its month, while notes on a receipt
    // or a queue row do not. An empty purchase_date is treated like NULL, so the receipt created
    // on 2026-04-09 reopens April. Moving extraction 1 to receipt 2 reopens January and February,
    // the months of the two receipts.
    const Case cases[] = {
        {"UPDATE transactions SET notes = 'checked' WHERE id = 1",
         {"2026-01", "2026-02", "2026-04"}},
        {"UPDATE transactions SET posted_date = '2026-04-02' WHERE id = 1", {"2026-01", "2026-02"}},
        {"UPDATE transactions SET review_reason = 'look' WHERE id = 1", all},
        {"INSERT INTO transactions (posted_date, merchant, amount_cents) "
         "VALUES ('2026-02-11', 'New', -1)",
         {"2026-01", "2026-03", "2026-04"}},
        {"DELETE FROM transactions WHERE id = 3", {"2026-02", "2026-03", "2026-04"}},
        {"DELETE FROM transfer_group_members WHERE transaction_id = 2", {"2026-01", "2026-02"}},
        {"DELETE FROM transfer_groups WHERE id = 1", {"2026-01", "2026-02"}},
        {"INSERT INTO receipts (file_path, file_sha256, original_filename, created_at) "
         "VALUES ('c.png', 'sha-3', 'c.png', '2026-03-09 10:00:00')",
         {"2026-01", "2026-02", "2026-04"}},
        {"INSERT INTO receipts (file_path, file_sha256, original_filename, purchase_date, "
         "created_at) VALUES ('c.png', 'sha-3', 'c.png', '', '2026-04-09 10:00:00')",
         {"2026-01", "2026-02", "2026-03"}},
        {"UPDATE receipts SET purchase_date = '2026-03-01' WHERE id = 1", {"2026-02", "2026-04"}},
        {"UPDATE receipts SET notes = 'x' WHERE id = 1", all},
        {"DELETE FROM receipts WHERE id = 2", {"2026-01", "2026-03", "2026-04"}},
        {"DELETE FROM receipts WHERE id = 1", {"2026-02", "2026-03", "2026-04"}},
        {"INSERT INTO receipt_extractions (receipt_id, engine, model) VALUES (2, 'ocr', 'x')",
         {"2026-01", "2026-03", "2026-04"}},
        {"UPDATE receipt_extractions SET receipt_id = 2 WHERE id = 1", {"2026-03", "2026-04"}},
        {"UPDATE receipt_extractions SET error_message = 'x' WHERE id = 1", all},
        {"DELETE FROM receipt_extractions WHERE id = 1", {"2026-02", "2026-03", "2026-04"}},
        {"INSERT INTO reconciliation_queue (external_id, posted_date, merchant, amount_cents, "
         "source, score) VALUES ('csv:q2', '2026-04-20', 'Shop', -1, 'csv:f', 70)",
         {"2026-01", "2026-02", "2026-03"}},
        {"UPDATE reconciliation_queue SET status = 'dismissed' WHERE id = 1",
         {"2026-01", "2026-03", "2026-04"}},
        {"UPDATE reconciliation_queue SET notes = 'x' WHERE id = 1", all},
        {"DELETE FROM reconciliation_queue WHERE id = 1", {"2026-01", "2026-03", "2026-04"}},
    };
    for (const auto& c : cases) {
        // The transaction covers both the closes and the write, so the rollback gives the next
        // case the seeded rows and no closed month.
        db->begin();
        db->execute_script(
            "INSERT INTO month_reconciliations (month) VALUES "
            "('2026-01'), ('2026-02'), ('2026-03'), ('2026-04')");
        db->execute_script(c.write);
        // Read before the rollback, while the effect of the triggers is still visible.
        EXPECT_EQ(closed_months(*db), c.still_closed) << "write: " << c.write;
        db->rollback();
    }
}

TEST_F(SchemaTriggers, ARolledBackWriteReopensNothing) {
    // Runs outside an explicit transaction, unlike the closes above, so it is committed and
    // outlasts the rollback below.
    db->execute_script("INSERT INTO month_reconciliations (month) VALUES ('2026-03')");
    db->begin();
    db->execute("UPDATE transactions SET amount_cents = -5001 WHERE id = 1");
    // A trigger's changes belong to the transaction of the write that fired it, so undoing the
    // write also brings back a close that was removed with it.
    db->rollback();
    EXPECT_EQ(closed_months(*db), std::set<std::string>{"2026-03"});
}
