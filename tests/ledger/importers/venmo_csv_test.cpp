/*
 * Feeds Venmo statement text to parse_venmo_csv and checks the rows, warnings and skip count that
 * come back. Two tests read the fixture file through statement(); the others build a small CSV
 * from HEADER and a few literal rows, so the row numbers in warnings can be worked out from the
 * text. The checks cover how a row gets its merchant, cents, kind and identity, which faults drop
 * a single row, and that a missing column refuses the whole file.
 */
#include "ledger/importers/venmo_csv.hpp"

#include <gtest/gtest.h>

#include "core/crypto.hpp"
#include "ledger/importers/csv_reader.hpp"
#include "ledger/importers/importer_fixtures.hpp"
#include "ledger/importers/importers.hpp"

using namespace quorvanta;
using namespace quorvanta::ledger;
using namespace quorvanta::testing_support;

namespace {

// The folder in the path is dropped by the parser: rows carry the source venmo:2024-03.csv. An
// empty label leaves the account at Venmo.
ParseResult statement(std::string_view label = "") {
    return parse_venmo_csv(read_importer_fixture("venmo_statement.csv"), "venmo/2024-03.csv",
                           label);
}

// The first column has no name, so a data row under this header starts with a comma before its ID.
// The text ends in a newline, so rows can be appended directly.
const std::string HEADER =
    ",ID,Datetime,Type,Status,Note,From,To,Amount (total),Funding Source,Destination\n";

}  // namespace

TEST(VenmoCsv, ReadsPaymentsAndSettlementTransfers) {
    const auto result = statement();
    std::vector<std::pair<std::string, std::int64_t>> rows;
    for (const auto& row : result.transactions) rows.emplace_back(row.merchant, row.amount_cents);
    EXPECT_EQ(rows, (std::vector<std::pair<std::string, std::int64_t>>{
                        {"Alex Friend", 2000},
                        {"Venmo Standard Transfer", -50000},
                        {"Pat Pal", 4500},
                        {"Barista Bo", -450},
                    }));
    // Balance and disclaimer lines pass unnoticed; the pending payment and the bad date count.
    EXPECT_EQ(result.warnings, (std::vector<std::string>{
                                   "Row 7: skipped Venmo activity with status Pending",
                                   "Row 10: invalid date 'yesterday'",
                               }));
    EXPECT_EQ(result.skipped, 2);
}

TEST(VenmoCsv, RowsCarryTheirKindAccountEvidenceAndIdentity) {
    const auto result = statement();
    const auto payment = row_named(result, "Alex Friend");
    EXPECT_EQ(payment.posted_date, "2024-03-02");
    EXPECT_EQ(payment.account, "Venmo");
    EXPECT_EQ(payment.notes, "Pizza night");
    EXPECT_EQ(
        payment.raw_description,
        "Payment | Pizza night | From: Alex Friend | To: Sam Doe | Destination: Venmo balance");
    EXPECT_EQ(payment.reporting_kind, "auto");
    EXPECT_EQ(payment.category, std::nullopt);
    EXPECT_EQ(payment.native_id, "4001");
    EXPECT_EQ(payment.identity_key, "native:4001");
    // The account is part of the hashed text, so one native ID under two accounts gives two
    // external ids; the labelled parse below shows it.
    EXPECT_EQ(payment.external_id, "csv:" + crypto::sha256_hex("venmo|Venmo|4001"));
    EXPECT_EQ(payment.source, "venmo:2024-03.csv");

    const auto transfer = row_named(result, "Venmo Standard Transfer");
    EXPECT_EQ(transfer.posted_date, "2024-03-03");
    EXPECT_EQ(transfer.reporting_kind, "transfer");
    EXPECT_EQ(transfer.category, "Transfers");
    EXPECT_TRUE(transfer.excluded_from_reports);
    EXPECT_EQ(transfer.raw_description,
              "Standard Transfer | Funding: Venmo balance | Destination: BANK OF AMERICA *1234");

    const auto refund = row_named(result, "Pat Pal");
    EXPECT_EQ(refund.reporting_kind, "refund");
    EXPECT_EQ(refund.category, "Refunds");

    // The label is trimmed before it becomes the account and before it is hashed.
    const auto labelled = statement(" Venmo Joint ");
    EXPECT_EQ(labelled.transactions[0].account, "Venmo Joint");
    EXPECT_EQ(labelled.transactions[0].external_id,
              "csv:" + crypto::sha256_hex("venmo|Venmo Joint|4001"));
}

TEST(VenmoCsv, RowsWithoutAnIdCountTheirOccurrences) {
    const std::string csv = HEADER +
                            ",,2024-04-01,Payment,Complete,Tacos,Sam,Kim,- $12.00,,\n"
                            ",,2024-04-01,Payment,Complete,Tacos,Sam,Kim,- $12.00,,\n";
    const auto result = parse_venmo_csv(csv);
    ASSERT_EQ(result.transactions.size(), 2u);
    // Without an ID, the identity is built from date, type, other party, cents and note. The
    // trailing number counts equal rows within the file, so two identical taco payments stay apart
    // as |1 and |2.
    const std::string stable = "2024-04-01|Payment|Kim|-1200|Tacos";
    EXPECT_EQ(result.transactions[0].identity_key, "row:" + stable + "|1");
    EXPECT_EQ(result.transactions[1].identity_key, "row:" + stable + "|2");
    EXPECT_EQ(result.transactions[1].external_id,
              "csv:" + crypto::sha256_hex("venmo|Venmo|" + stable + "|2"));
    EXPECT_EQ(result.transactions[0].source, "venmo:venmo-statement.csv");
    // The occurrence count starts again with each parse, so the same file yields the same
    // identities.
    EXPECT_EQ(parse_venmo_csv(csv).transactions, result.transactions);
}

TEST(VenmoCsv, StatusesDatesAndAmounts) {
    struct Case {
        const char* cells;    // ID through Amount (total)
        const char* outcome;  // merchant and cents, or the warning
    };
    // Money coming in names the From party and money going out the To party. With both blank the
    // note is used, then the type, then plain Venmo. Status is compared without regard to case,
    // and blanks inside an amount are removed before parsing, so "+ $ 1 x" is reported as '+$1x'.
    const Case cases[] = {
        {"1,2024-04-01T08:30:00.123Z,Payment,settled,,Ann,Bo,+ $1.00", "Ann 100"},
        {"1,2024-04-01 23:59:59+05:00,Payment,COMPLETED,,Ann,Bo,+ $1.00", "Ann 100"},
        {"1,20240401,Payment,Issued,,Ann,Bo,+1", "Ann 100"},
        {"1,4/1/2024,Payment,Complete,,Ann,Bo,-1", "Bo -100"},
        {"1,2024-04-01,Payment,Complete,Lunch,,,-1", "Lunch -100"},
        {"1,2024-04-01,Charge,Complete,,,,-1", "Charge -100"},
        {"1,2024-04-01,,Complete,,,,-1", "Venmo -100"},
        {"1,2024-04-01,Add Funds,Complete,,,,+ $5", "Venmo Add Funds 500"},
        {"1,2024-04-01,Payment,,,Ann,Bo,+1", "Row 3: skipped Venmo activity with status blank"},
        {"1,2024-04-01,Payment,Failed,,Ann,Bo,+1",
         "Row 3: skipped Venmo activity with status Failed"},
        {"1,,Payment,Complete,,Ann,Bo,+1", "Row 3: date is blank"},
        {"1,2024-04-01,Payment,Complete,,Ann,Bo,+ $0.00", "Row 3: amount is zero"},
        {"1,2024-04-01,Payment,Complete,,Ann,Bo,", "Row 3: amount is blank"},
        {"1,2024-04-01,Payment,Complete,,Ann,Bo,+ $ 1 x",
         "Row 3: invalid amount '+$1x': Amount must be a valid number."},
    };
    for (const auto& c : cases) {
        // The extra first line pushes the header to row 2 and the case to row 3, which is the
        // number the warnings name. It also shows that the header need not come first.
        const std::string csv = "Statement,,\n" + HEADER + "," + c.cells + ",,\n";
        const auto result = parse_venmo_csv(csv);
        // Stays empty if the parser returns neither a row nor a warning, which matches no expected
        // outcome.
        std::string outcome;
        if (!result.transactions.empty()) {
            outcome = result.transactions[0].merchant + " " +
                      std::to_string(result.transactions[0].amount_cents);
        } else if (!result.warnings.empty()) {
            outcome = result.warnings[0];
        }
        EXPECT_EQ(outcome, c.outcome) << "input: " << c.cells;
    }
}

TEST(VenmoCsv, RefusesAFileWithoutTheActivityHeader) {
    // From and To are absent here too, but the message does not list them as required.
    const std::string missing_status =
        ",ID,Datetime,Type,Note,Amount (total)\n,1,2024-04-01,Payment,x,+1\n";
    EXPECT_EQ(validation_sentence([&] { parse_venmo_csv(missing_status); }),
              "Venmo CSV requires the statement activity columns ID, Datetime, Type, Status, and "
              "Amount (total).");
    const auto empty = parse_venmo_csv(HEADER);
    EXPECT_TRUE(empty.transactions.empty());
    EXPECT_TRUE(empty.warnings.empty());
}

TEST(VenmoCsv, ARecordWiderThanTheCellCapIsRefused) {
    // 1005 commas make 1006 cells, over the cap of 1000. Only that record is dropped; the tea
    // payment after it is still read.
    const auto result = parse_venmo_csv(HEADER + std::string(MAX_CSV_CELLS + 5, ',') + "\n" +
                                        ",7,2024-03-01T10:00:00,Payment,Complete,Tea,Sam,Alex,"
                                        "+ $3.00,,\n");
    ASSERT_EQ(result.transactions.size(), 1u);
    EXPECT_EQ(result.transactions[0].merchant, "Sam");
    EXPECT_EQ(result.warnings, std::vector<std::string>{"Row 2: too many cells (more than 1000)"});
    EXPECT_EQ(result.skipped, 1);
}
