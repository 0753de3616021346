/*
 * Feeds parse_csv a checking fixture, a card fixture and small inline texts, then compares the
 * transactions, warnings and skipped count of the returned ParseResult. A bad row must cost only
 * itself and leave a warning, while a text without a usable header must throw a validation error.
 * Cases built in loops print their input on failure, because one test body covers many texts.
 * Expected keys and hashes are spelled out in full, so any change in how they are put together
 * shows up here.
 */
#include "ledger/importers/bank_csv.hpp"

#include <gtest/gtest.h>

#include "core/crypto.hpp"
#include "ledger/importers/csv_reader.hpp"
#include "ledger/importers/importer_fixtures.hpp"
#include "ledger/importers/importers.hpp"

using namespace quorvanta;
using namespace quorvanta::ledger;
using namespace quorvanta::testing_support;

namespace {

// Compared word for word wherever no header is found, so a new wording in the reader must be
// repeated here.
const char* const COLUMNS_SENTENCE =
    "CSV requires date, merchant/payee/description, and amount (or debit/credit) columns.";

// The path carries a directory on purpose: the source expected later is "ally:checking.csv", so
// only the last part of the path may be kept.
ParseResult checking() {
    return parse_csv(read_importer_fixture("checking_with_summary.csv"), "exports/checking.csv",
                     "ally");
}

}  // namespace

TEST(BankCsv, FindsTheHeaderBelowAnAccountSummaryAndReadsEachRow) {
    const auto result = checking();
    std::vector<std::pair<std::string, std::int64_t>> rows;
    for (const auto& row : result.transactions) rows.emplace_back(row.merchant, row.amount_cents);
    const std::vector<std::pair<std::string, std::int64_t>> expected = {
        {"COFFEE SHOP", -1250},
        {"PAYROLL ACME", 123456},  // a 0.00 debit beside a credit is no debit
        {"CORNER STORE", -400},
        {"CORNER STORE", -400},
        {"AMAZON REFUND", 2500},
        {"IRS TREAS 310 INCOME TAX RETURN", 30000},
        {"Ending balance adjustment", -500},
    };
    EXPECT_EQ(rows, expected);
    // Row numbers count records from the top of the file, the summary above the header included.
    // These four warnings account for four of the seven skipped records; the other three are
    // silent.
    EXPECT_EQ(result.warnings, (std::vector<std::string>{
                                   "Row 17: merchant is blank",
                                   "Row 18: invalid date '2024-13-01'",
                                   "Row 19: amount is zero",
                                   "Row 20: amount is blank",
                               }));
    // Balance lines without an amount and the blank record are skipped without a warning.
    EXPECT_EQ(result.skipped, 7);
}

TEST(BankCsv, RowsCarryDatesSourceNotesAndClassification) {
    const auto result = checking();
    const auto coffee = row_named(result, "COFFEE SHOP");
    EXPECT_EQ(coffee.posted_date, "2024-03-02");
    EXPECT_EQ(coffee.source, "ally:checking.csv");
    EXPECT_EQ(coffee.status, "cleared");
    EXPECT_EQ(coffee.raw_description, "COFFEE SHOP");
    EXPECT_EQ(coffee.category, std::nullopt);
    EXPECT_EQ(coffee.account, std::nullopt);
    EXPECT_EQ(rows_named(result, "CORNER STORE").front().posted_date, "2024-03-04");

    // Money coming in with a refund word in the merchant gets its own kind and category, but it
    // stays in the reports, unlike a transfer.
    const auto refund = row_named(result, "AMAZON REFUND");
    EXPECT_EQ(refund.posted_date, "2024-03-05");
    EXPECT_EQ(refund.reporting_kind, "refund");
    EXPECT_EQ(refund.category, "Refunds");
    EXPECT_FALSE(refund.excluded_from_reports);

    // The amount is positive and the text holds the word RETURN, yet an income tax return must not
    // be taken for returned goods.
    const auto tax = row_named(result, "IRS TREAS 310 INCOME TAX RETURN");
    EXPECT_EQ(tax.reporting_kind, "auto");
    EXPECT_EQ(tax.category, std::nullopt);

    // The comma and the inner quotes belong to the cell, so the note must come out whole and with
    // single quote characters.
    EXPECT_EQ(row_named(result, "Ending balance adjustment").notes, "fee, \"monthly\"");
}

TEST(BankCsv, IdenticalRowsGetStableDistinctOccurrences) {
    const auto first = checking();
    const auto corner = rows_named(first, "CORNER STORE");
    ASSERT_EQ(corner.size(), 2u);
    // The adjacent literals join to "row:2024-03-04|CORNER STORE|-400|||1". The last field is the
    // occurrence, the one thing that tells two identical purchases apart.
    EXPECT_EQ(corner[0].identity_key,
              "row:2024-03-04|CORNER STORE|-400||"
              "|1");
    EXPECT_EQ(corner[1].identity_key,
              "row:2024-03-04|CORNER STORE|-400||"
              "|2");
    // The hashed text is not the identity key with a prefix: it starts with the institution and an
    // empty account, and has one more bar before the occurrence.
    EXPECT_EQ(corner[0].external_id,
              "csv:" + crypto::sha256_hex("ally||2024-03-04|CORNER STORE|-400||||1"));
    EXPECT_NE(corner[0].external_id, corner[1].external_id);

    // Parsing again, even with an unrelated row added above, reproduces every identity.
    std::string bytes = read_importer_fixture("checking_with_summary.csv");
    // Must equal the fixture's header line byte for byte, line ending included, because the new
    // row is inserted directly behind it.
    const std::string header = "Posted Date,Description,Debit,Credit,Memo,Category\n";
    bytes.insert(bytes.find(header) + header.size(), "03/01/2024,NEW SHOP,1.00,,,\n");
    const auto again = parse_csv(bytes, "checking.csv", "ally");
    // Rows are searched for by equality and not by index, since the inserted row moves each of
    // them down by one. The directory is also gone from the file name this time, which must make
    // no difference.
    for (const auto& row : first.transactions) {
        bool found = false;
        for (const auto& other : again.transactions) found = found || other == row;
        EXPECT_TRUE(found) << "row: " << row.merchant << " " << row.identity_key;
    }
}

// The three RENT rows differ only in their account cell. "Checking" and "checking " count as one
// account, so they get occurrences 1 and 2, while Savings starts again at 1.
TEST(BankCsv, OccurrencesAreCountedPerAccountAndNativeIdsNameTheRow) {
    const std::string csv =
        "Date,Payee,Amount,Account,Transaction ID\n"
        "2024-05-01,RENT,-1500,Checking,\n"
        "2024-05-01,RENT,-1500,checking ,\n"
        "2024-05-01,RENT,-1500,Savings,\n"
        "2024-05-02,GYM,-40,,T-77\n";
    const auto result = parse_csv(csv, "dl/activity.csv", "bank_of_america");
    ASSERT_EQ(result.transactions.size(), 4u);
    // The account is not part of this key, so the first and third rows share it; -1500 in the file
    // becomes -150000 cents.
    EXPECT_EQ(result.transactions[0].identity_key, "row:2024-05-01|RENT|-150000|||1");
    EXPECT_EQ(result.transactions[1].identity_key, "row:2024-05-01|RENT|-150000|||2");
    EXPECT_EQ(result.transactions[2].identity_key, "row:2024-05-01|RENT|-150000|||1");
    // Blanks around the account are trimmed but its letter case is kept, even though case is
    // ignored when occurrences are counted.
    EXPECT_EQ(result.transactions[1].account, "checking");

    // A transaction ID from the file replaces the whole date, merchant and amount key, and no
    // occurrence is added.
    const auto gym = result.transactions[3];
    EXPECT_EQ(gym.native_id, "T-77");
    EXPECT_EQ(gym.identity_key, "native:T-77");
    // Without an account the file name scopes the institution's id.
    EXPECT_EQ(gym.external_id, "csv:" + crypto::sha256_hex("bank_of_america|activity.csv|T-77"));

    // The label is trimmed and overrides the Account column. All three RENT rows then fall into
    // one account, so the last one moves from occurrence 1 to 3.
    const auto labelled = parse_csv(csv, "activity.csv", "", "  Joint  ");
    EXPECT_EQ(labelled.transactions[2].account, "Joint");
    EXPECT_EQ(labelled.transactions[0].identity_key, "row:2024-05-01|RENT|-150000|||1");
    EXPECT_EQ(labelled.transactions[2].identity_key, "row:2024-05-01|RENT|-150000|||3");
    // With no institution the first field stays empty, and the label now takes the place the file
    // name held above.
    EXPECT_EQ(labelled.transactions[3].external_id, "csv:" + crypto::sha256_hex("|Joint|T-77"));
    EXPECT_EQ(labelled.transactions[0].source, "csv:activity.csv");
}

TEST(BankCsv, ReadsAmountsSignsAndDirections) {
    // The header and cells cover only the columns after Date and Merchant, which the loop adds
    // itself.
    struct Case {
        const char* header;
        const char* cells;
        std::int64_t cents;
    };
    // A direction word decides the sign whatever the number says: "-12.50,credit" gives 1250,
    // while an unknown word such as "other" leaves the sign alone. Parentheses mean negative, and
    // half a cent rounds up, so 0.005 gives 1. A blank Amount falls back to the debit and credit
    // columns, where the column and not the sign sets the direction: a credit of -3.00 gives 300.
    // A zero debit gives way to the credit, but with 2.00 and 3.00 the debit wins and gives -200.
    const Case cases[] = {
        {"Amount,Type", "12.50,Debit", -1250},
        {"Amount,Type", "-12.50,credit", 1250},
        {"Amount,Type", "12.50,Outflow", -1250},
        {"Amount,Type", "12.50,other", 1250},
        {"Amount,Type", "(12.50),", -1250},
        {"Amount,Type", "\"$1,234.56\",", 123456},
        {"Amount,Type", "0.005,", 1},
        {"Amount,Debit,Credit", ",7.25,", -725},
        {"Amount,Debit,Credit", ",-7.25,", -725},
        {"Debit,Credit", "12.50,", -1250},
        {"Debit,Credit", ",-3.00", 300},
        {"Debit,Credit", "0,3.00", 300},
        {"Debit,Credit", "2.00,3.00", -200},
        {"Withdrawal,Deposit", ",8", 800},
    };
    for (const auto& c : cases) {
        const std::string csv =
            std::string("Date,Merchant,") + c.header + "\n2024-01-02,SHOP," + c.cells + "\n";
        const auto result = parse_csv(csv);
        // Stops the test here when the row was refused, because the next line indexes the first
        // transaction.
        ASSERT_EQ(result.transactions.size(), 1u) << "input: " << csv;
        EXPECT_EQ(result.transactions[0].amount_cents, c.cents) << "input: " << csv;
    }
}

TEST(BankCsv, RowProblemsBecomeWarnings) {
    // The header is record 1, so each case is Row 2. Slashed dates are read month first, which
    // makes 13/01/2024 invalid. The merchant is checked before the amount: a row holding only a
    // date reports the blank merchant and nothing else. A value containing an apostrophe is quoted
    // with double quotes instead, and 0.001 rounds to zero cents and is refused as zero.
    const std::pair<const char*, const char*> cases[] = {
        {"13/01/2024,SHOP,1", "Row 2: invalid date '13/01/2024'"},
        {"2024-02-30,SHOP,1", "Row 2: invalid date '2024-02-30'"},
        {"Jan 5 2024,SHOP,1", "Row 2: invalid date 'Jan 5 2024'"},
        {",SHOP,1", "Row 2: invalid date ''"},
        {"2024-01-05", "Row 2: merchant is blank"},
        {"2024-01-05,  ,1", "Row 2: merchant is blank"},
        {"2024-01-05,SHOP,abc", "Row 2: invalid amount 'abc': Amount must be a valid number."},
        {"2024-01-05,SHOP,inf", "Row 2: invalid amount 'inf': Amount must be a finite number."},
        {"2024-01-05,SHOP,1e30",
         "Row 2: invalid amount '1e30': Amount is outside the supported range."},
        {"2024-01-05,SHOP,it's", "Row 2: invalid amount \"it's\": Amount must be a valid number."},
        {"2024-01-05,SHOP,0.001", "Row 2: amount is zero"},
        {"2024-01-05,SHOP, ", "Row 2: amount is blank"},
    };
    for (const auto& [cells, warning] : cases) {
        const std::string csv = std::string("Date,Merchant,Amount\n") + cells + "\n";
        const auto result = parse_csv(csv);
        EXPECT_TRUE(result.transactions.empty()) << "input: " << cells;
        // Compares the whole list, so a second warning for the same row would fail as well.
        EXPECT_EQ(result.warnings, std::vector<std::string>{warning}) << "input: " << cells;
        EXPECT_EQ(result.skipped, 1) << "input: " << cells;
    }
}

TEST(BankCsv, DatesInEveryAcceptedLayout) {
    // Two-digit years turn over between 68 and 69: 68 becomes 2068 and 69 becomes 1969.
    // Single-digit months and days are padded, and blanks around the date are ignored.
    const std::pair<const char*, const char*> cases[] = {
        {"2024-03-05", "2024-03-05"}, {"2024-3-5", "2024-03-05"}, {"3/5/2024", "2024-03-05"},
        {"03/05/2024", "2024-03-05"}, {"3/5/69", "1969-03-05"},   {"3/5/68", "2068-03-05"},
        {"3/5/00", "2000-03-05"},     {"2024/3/5", "2024-03-05"}, {" 2/29/2024 ", "2024-02-29"},
    };
    for (const auto& [cell, date] : cases) {
        // The cell is quoted so that the blanks in " 2/29/2024 " are plainly part of its content.
        const std::string csv = std::string("Date,Merchant,Amount\n\"") + cell + "\",SHOP,1\n";
        const auto result = parse_csv(csv);
        ASSERT_EQ(result.transactions.size(), 1u) << "input: " << cell;
        EXPECT_EQ(result.transactions[0].posted_date, date) << "input: " << cell;
    }
}

TEST(BankCsv, AFileWhoseRowsAllFailIsAnEmptyResultWithItsWarnings) {
    // The two rows fail for different reasons, a bad date and a blank amount. Once a header has
    // been found the call returns normally, even with nothing to import.
    const auto result = parse_csv("Date,Merchant,Amount\nbad,SHOP,1\n2024-01-01,SHOP,\n");
    EXPECT_TRUE(result.transactions.empty());
    EXPECT_EQ(result.warnings.size(), 2u);
    EXPECT_EQ(result.skipped, 2);
}

TEST(BankCsv, RefusesAFileWithoutTheRequiredColumns) {
    // Fifty summary lines push the header to record 51, one past the last record in which it is
    // looked for.
    std::string late_header;
    for (int i = 0; i < 50; ++i) late_header += "summary line " + std::to_string(i) + ",x\n";
    late_header += "Date,Description,Amount\n2024-01-01,SHOP,1\n";
    // Dropping the first line moves the same header up to record 50, so the pair pins the limit
    // from both sides.
    std::string early_header = late_header.substr(late_header.find('\n') + 1);
    const std::string cases[] = {
        late_header,  // the header is record 51
        "Date,Description\n2024-01-01,SHOP\n",
        "Merchant,Amount\nSHOP,1\n",
        "",
    };
    for (const auto& csv : cases) {
        // validation_sentence returns an empty string when nothing is thrown, so a text that is
        // wrongly accepted fails this comparison too.
        EXPECT_EQ(validation_sentence([&] { parse_csv(csv); }), COLUMNS_SENTENCE)
            << "input: " << csv.substr(0, 60);
    }
    EXPECT_EQ(parse_csv(early_header).transactions.size(), 1u);  // record 50 still counts
}

TEST(BankCsv, HeaderNamesAreNormalisedAndTheirSynonymsRanked) {
    // "Trans. Date" is trans_date; posted_date outranks it; the later of two equal names wins.
    const std::string csv =
        "\xEF\xBB\xBFTrans. Date,Posted-Date,PAYEE ,Description,Amount,amount\n"
        "01/01/2024,01/02/2024,Payee Name,Desc Name,1.00,2.00\n";
    const auto result = parse_csv(csv);
    ASSERT_EQ(result.transactions.size(), 1u);
    // "Posted-Date" matches despite its hyphen and capitals, and wins over the column before it.
    EXPECT_EQ(result.transactions[0].posted_date, "2024-01-02");
    // "PAYEE " matches despite its trailing blank, and payee outranks description.
    EXPECT_EQ(result.transactions[0].merchant, "Payee Name");
    EXPECT_EQ(result.transactions[0].amount_cents, 200);
}

TEST(BankCsv, DecodesWindows1252AndQuotedFieldsAcrossLines) {
    // A lone C9 byte before a space is not valid UTF-8, so the text has to be read as
    // Windows-1252, where C9, 93 and 94 are an accented E and the two curly quotes. The note runs
    // over a line break inside its quotes and must not start a new record.
    const std::string csv =
        "Date,Merchant,Amount,Notes\r\n"
        "2024-01-01,CAF\xC9 \x93NOIR\x94,-4.00,\"two\r\nlines, \"\"quoted\"\"\"\r\n";
    const auto result = parse_csv(csv);
    ASSERT_EQ(result.transactions.size(), 1u);
    EXPECT_EQ(result.transactions[0].merchant, "CAF\u00c9 \u201cNOIR\u201d");
    // Line breaks are control characters, which text from files never keeps.
    EXPECT_EQ(result.transactions[0].notes, "twolines, \"quoted\"");
    // Byte 81 cannot start a UTF-8 character and has no meaning in Windows-1252, so neither
    // reading works and the whole file is refused.
    EXPECT_EQ(validation_sentence([] { parse_csv("Date,Merchant,Amount\n\x81\xff,x,1\n"); }),
              "The file is neither UTF-8 nor Windows-1252 text.");
}

TEST(BankCsv, DiscoverCardLayoutFlipsSignsAndSortsOutPaymentsAndCredits) {
    const auto result =
        parse_csv(read_importer_fixture("discover_card.csv"), "Discover-Statement.csv", "discover");
    ASSERT_EQ(result.transactions.size(), 5u);

    const auto grocery = row_named(result, "GROCERY OUTLET");
    // The card file lists purchases as positive numbers, so this one is read as 25.00 and negated.
    EXPECT_EQ(grocery.amount_cents, -2500);
    EXPECT_EQ(grocery.posted_date, "2024-03-02");
    EXPECT_EQ(grocery.category, "Supermarkets");

    // After the flip a card payment looks like income. Marking it as a transfer and excluding it
    // keeps it out of the reports.
    const auto payment = row_named(result, "INTERNET PAYMENT - THANK YOU");
    EXPECT_EQ(payment.amount_cents, 30000);
    EXPECT_EQ(payment.reporting_kind, "transfer");
    EXPECT_EQ(payment.category, "Transfers");
    EXPECT_TRUE(payment.excluded_from_reports);

    // A credit without a refund word could be several things, so it keeps the kind "auto", loses
    // its category and carries a reason for someone to look at it.
    const auto credit = row_named(result, "AMAZON MKTP");
    EXPECT_EQ(credit.amount_cents, 1500);
    EXPECT_EQ(credit.reporting_kind, "auto");
    EXPECT_EQ(credit.review_reason, "discover_credit");
    EXPECT_EQ(credit.category, std::nullopt);

    // A refund word settles the question, so no review reason is left.
    const auto refund = row_named(result, "AMAZON REFUND");
    EXPECT_EQ(refund.reporting_kind, "refund");
    EXPECT_EQ(refund.category, "Refunds");
    EXPECT_EQ(refund.review_reason, "");

    // The card's own category name is translated here, while "Supermarkets" above passes through
    // unchanged.
    EXPECT_EQ(row_named(result, "THAI PLACE").category, "Eating Out");
    EXPECT_EQ(grocery.source, "discover:Discover-Statement.csv");
}

TEST(BankCsv, TheDiscoverLayoutNeedsTheDiscoverInstitution) {
    // The same bytes without the institution: the sign stays as written, the category keeps its
    // own name and no review reason is set.
    const auto result = parse_csv(read_importer_fixture("discover_card.csv"), "card.csv", "");
    const auto grocery = row_named(result, "GROCERY OUTLET");
    EXPECT_EQ(grocery.amount_cents, 2500);
    EXPECT_EQ(row_named(result, "THAI PLACE").category, "Restaurants");
    EXPECT_EQ(row_named(result, "AMAZON MKTP").review_reason, "");
}

// Cells are views into the text, and a record wider than the cap is read past and refused, so
// that no row of a file can cost more than its own bytes.
TEST(BankCsv, RecordsWiderThanTheCellCapAreRefusedRowByRow) {
    // This many commas make one cell more than the cap. Used alone as the first record, it shows
    // that a too wide line above the header neither hides the header nor adds a warning.
    const std::string extra_cells(MAX_CSV_CELLS, ',');
    // The first data row has 2 commas of its own plus 997, which makes exactly 1000 cells and is
    // accepted. The next has 1002 commas, or 1003 cells, and is refused. The last row proves that
    // reading picks up again at the right place.
    const std::string csv = extra_cells + "\nDate,Merchant,Amount\n" +
                            "2024-01-02,AT THE CAP,-1.00" + std::string(MAX_CSV_CELLS - 3, ',') +
                            "\n2024-01-03,TOO WIDE,-2.00" + extra_cells +
                            "\n2024-01-04,\"AFTER \"\"IT\"\"\",-3.00\n";
    const auto result = parse_csv(csv);
    std::vector<std::string> merchants;
    for (const auto& row : result.transactions) merchants.push_back(row.merchant);
    EXPECT_EQ(merchants, (std::vector<std::string>{"AT THE CAP", "AFTER \"IT\""}));
    EXPECT_EQ(result.warnings, std::vector<std::string>{"Row 4: too many cells (more than 1000)"});
    EXPECT_EQ(result.skipped, 1);
    // A file that is one endless record has no header at all.
    EXPECT_EQ(validation_sentence([] { parse_csv(std::string(3000000, ',')); }), COLUMNS_SENTENCE);
}
