// The transactions CSV export: its bytes against a golden file, its name, its filters, the
// spreadsheet formula guard and the batched read of a large ledger.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "ledger/transactions/transaction_list.hpp"
#include "ledger/transactions/transactions_fixture.hpp"
#include "support/test_profile.hpp"

using namespace quorvanta;
using namespace quorvanta::testing_support;

namespace {

std::string read_fixture(const std::string& name) {
    // Binary mode keeps the CRLF line ends that the byte comparison needs. A missing file yields
    // an empty string here, not an error, so the caller has to check for that.
    std::ifstream in(std::string(QUORVANTA_FIXTURES) + "/transactions/" + name, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

/// A small ledger that exercises every column of the export.
void seed_export_ledger(Db& db) {
    // The id is kept because the duplicate, the splits and the receipt below all point at this
    // row.
    const auto groceries = seed(db, {.posted_date = "2024-03-01",
                                     .merchant = "=SUM(A1)",
                                     .amount_cents = -1234,
                                     .category = "Groceries",
                                     .account = "Joint Checking",
                                     .notes = "milk, eggs",
                                     .raw_description = "POS \"FRESH\" MARKET",
                                     .source = "csv:march.csv"});
    seed(db, {.posted_date = "2024-03-01",
              .merchant = "Payroll",
              .amount_cents = 250000,
              .category = "Income",
              .account = "Joint Checking",
              .notes = "line one\nline two",
              .raw_description = "ACME PAYROLL",
              .source = "ofx:bank.qfx"});
    // Four text fields begin with @, +, - and =, so the formula guard is needed in several
    // columns, and the missing category makes this the only uncategorized row in March.
    seed(db, {.posted_date = "2024-03-15",
              .merchant = "@handle",
              .amount_cents = -5,
              .notes = "+1 for later",
              .raw_description = "-negative start",
              .source = "manual",
              .status = "pending",
              .review_reason = "=HYPERLINK(\"x\")"});
    // Marked as a duplicate of the groceries row, which keeps it out of the default export: six
    // rows are seeded, but an unfiltered export has five.
    seed(db, {.posted_date = "2024-03-02",
              .merchant = "Fresh Market",
              .amount_cents = -1234,
              .category = "Groceries",
              .account = "Joint Checking",
              .source = "csv:again.csv",
              .duplicate_of_id = groceries});
    const auto out = seed(db, {.posted_date = "2024-02-28",
                               .merchant = "Transfer to savings",
                               .amount_cents = -50000,
                               .category = "Transfers",
                               .account = "Joint Checking"});
    // Leading tab and carriage return are guarded like formula signs. The lone \r in the note is
    // not a CRLF, so it does not disturb the line counts made in the filter test.
    const auto in = seed(db, {.posted_date = "2024-02-28",
                              .merchant = "\tTab merchant",
                              .amount_cents = 50000,
                              .account = "Savings",
                              .notes = "\rcarriage"});
    pair_rows(db, {out, in});
    // The parts add up to the whole amount, -1000 - 234 = -1234.
    db.execute(
        R"sql(
        INSERT INTO transaction_splits (transaction_id, category_id, amount_cents)
        VALUES (:t, :g, -1000), (:t, :h, -234))sql",
        {{":t", groceries}, {":g", category_id(db, "Groceries")}, {":h", category_id(db, "Home")}});
    db.execute(R"sql(
        INSERT INTO receipts (file_path, file_sha256, original_filename, transaction_id)
        VALUES ('0123456789abcdef0123456789abcdef.png', :sha, 'r.png', :t))sql",
               {{":sha", std::string(64, 'c')}, {":t", groceries}});
}

}  // namespace

TEST(TransactionExport, WritesTheGoldenFileWithTheDownloadHeaders) {
    TestProfile profile;
    auto db = profile.db();
    seed_export_ledger(*db);
    db->commit();
    auto client = profile.client();
    const auto res = client.get("/transactions/export.csv");
    ASSERT_EQ(res.status, 200);
    EXPECT_EQ(res.header("Content-Type"), "text/csv; charset=utf-8");
    EXPECT_EQ(res.header("Content-Disposition"),
              "attachment; filename=\"quorvanta-transactions.csv\"");
    EXPECT_EQ(res.header("Cache-Control"), "no-store");
    const std::string golden = read_fixture("export.csv");
    // Stops with a clear message when the golden file is absent, before the comparison prints a
    // whole export as a difference.
    ASSERT_FALSE(golden.empty()) << "missing fixture transactions/export.csv";
    EXPECT_EQ(res.body, golden);
}

TEST(TransactionExport, FollowsTheListFiltersAndNamesTheMonth) {
    TestProfile profile;
    auto db = profile.db();
    seed_export_ledger(*db);
    db->commit();
    auto client = profile.client();
    struct Case {
        const char* url;
        const char* file_name;
        std::size_t rows;  // data rows, header not counted
    };
    // A month is used only if it is valid after trimming, so " 2024-02 " works. "2024-3" and
    // "../../x" are ignored both as filter and in the file name: all five rows come back under the
    // plain name, and request text never reaches the header. March has three rows since its
    // duplicate is left out.
    const Case cases[] = {
        {"/transactions/export.csv?month=2024-03", "quorvanta-transactions-2024-03.csv", 3},
        {"/transactions/export.csv?month=%202024-02%20", "quorvanta-transactions-2024-02.csv", 2},
        {"/transactions/export.csv?month=2024-3", "quorvanta-transactions.csv", 5},
        {"/transactions/export.csv?month=..%2F..%2Fx", "quorvanta-transactions.csv", 5},
        {"/transactions/export.csv?view=duplicates", "quorvanta-transactions.csv", 1},
        {"/transactions/export.csv?category=Uncategorized&month=2024-03",
         "quorvanta-transactions-2024-03.csv", 1},
        {"/transactions/export.csv?q=nothing", "quorvanta-transactions.csv", 0},
    };
    for (const auto& c : cases) {
        const auto res = client.get(c.url);
        EXPECT_EQ(res.header("Content-Disposition"),
                  std::string("attachment; filename=\"") + c.file_name + "\"")
            << "url: " << c.url;
        std::size_t lines = 0;
        // Counts CRLF pairs, which end records, and steps by 2 to move past each pair. A bare \n
        // inside a quoted field is not counted.
        for (std::size_t at = res.body.find("\r\n"); at != std::string::npos;
             at = res.body.find("\r\n", at + 2)) {
            ++lines;
        }
        // The payroll note holds one line break of its own, quoted inside its field.
        const bool has_payroll = res.body.find("Payroll") != std::string::npos;
        // Takes off the header line. An empty result still has its header, so 1 - 1 = 0; a body
        // without any CRLF would wrap to a huge unsigned number and fail.
        EXPECT_EQ(lines - 1, c.rows) << "url: " << c.url;
        if (has_payroll) {
            EXPECT_NE(res.body.find("\"line one\nline two\""), std::string::npos) << c.url;
        }
    }
}

TEST(TransactionExport, GuardsTextThatASpreadsheetWouldRunAsAFormula) {
    // Only the first character decides. "a=b" and " =x" stay as they are, and a text that already
    // starts with an apostrophe gets no second one.
    const std::pair<const char*, const char*> cases[] = {
        {"=SUM(A1)", "'=SUM(A1)"}, {"+1", "'+1"},   {"-12", "'-12"}, {"@cmd", "'@cmd"},
        {"\tx", "'\tx"},           {"\rx", "'\rx"}, {"a=b", "a=b"},  {" =x", " =x"},
        {"'quoted", "'quoted"},    {"", ""},
    };
    for (const auto& [text, guarded] : cases) {
        EXPECT_EQ(ledger::guard_spreadsheet_text(text), guarded) << "input: " << text;
    }
    // -5 needs its sign written separately, because the whole part is 0 and integer division loses
    // the minus. The last entry is the smallest 64-bit value, which has no positive counterpart,
    // so the amount cannot be formatted by simply negating it. It is spelled as a subtraction
    // because 9223372036854775808 does not fit a signed literal.
    const std::pair<std::int64_t, const char*> amounts[] = {
        {-1234, "-12.34"},
        {1234, "12.34"},
        {-5, "-0.05"},
        {100, "1.00"},
        {-9223372036854775807 - 1, "-92233720368547758.08"}};
    for (const auto& [cents, text] : amounts) {
        EXPECT_EQ(ledger::export_amount(cents), text) << "input: " << cents;
    }
}

TEST(TransactionExport, ALargeLedgerIsExportedWholeInListOrder) {
    TestProfile profile;
    auto db = profile.db();
    // Many rows share a date, so the batches must continue by id within a date.
    for (int i = 0; i < 4500; ++i) {
        // Every third row gets the earlier date, 1500 against 3000, so ids of the two dates
        // interleave and neither id order nor date order alone gives the right list.
        seed(*db, {.posted_date = i % 3 == 0 ? "2024-05-01" : "2024-05-02",
                   .merchant = "Row " + std::to_string(i),
                   .amount_cents = -(i + 1)});
    }
    db->commit();
    const std::string csv = ledger::export_transactions_csv(*db, ledger::TransactionFilters{});
    std::vector<std::string> ids;
    std::istringstream lines(csv);
    std::string line;
    std::getline(lines, line);  // header
    while (std::getline(lines, line)) ids.push_back(line.substr(0, line.find(',')));
    const auto expected =
        db->query("SELECT id FROM transactions ORDER BY posted_date DESC, id DESC");
    // Equal sizes are required first, since the loop indexes both lists with one counter. A
    // shorter or longer list means that a batch boundary skipped or repeated rows.
    ASSERT_EQ(ids.size(), expected.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        ASSERT_EQ(ids[i], std::to_string(expected[i][0].as_int())) << "row " << i;
    }
}
