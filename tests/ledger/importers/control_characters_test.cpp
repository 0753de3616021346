/*
 * Sends small CSV, Venmo and OFX texts with control characters through parse_file and compares the
 * merchants and warnings that come out. Going through the common entry point lets one table cover
 * each reader, chosen by file name and content.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ledger/importers/importers.hpp"

using namespace quorvanta;
using namespace quorvanta::ledger;

namespace {

using namespace std::string_literals;

// The name only labels a failure; the warnings are compared even when none are expected.
struct Case {
    const char* name;
    std::string file_name;
    std::string bytes;
    std::vector<std::string> merchants;
    std::vector<std::string> warnings;
};

const std::string VENMO_HEADER = ",ID,Datetime,Type,Status,Note,From,To,Amount (total)\n";

// The block is spliced in straight after the FITID value, so it has to begin with a tag or its
// text would join that value.
std::string ofx_with(const std::string& block) {
    return "<OFX><BANKTRANLIST><STMTTRN><DTPOSTED>20240301<TRNAMT>-5.00<FITID>F1" + block +
           "</STMTTRN></BANKTRANLIST></OFX>";
}

// NUL and the other C0 control characters but tab never reach a rule, whatever the format.
TEST(ImportedText, ControlCharactersAreDroppedBeforeAnyRuleReadsTheText) {
    // Texts holding NULs need the s suffix, since a plain literal would end at the first one. Some
    // literals are split after an escape because a following c or F would be read as another hex
    // digit.
    const Case cases[] = {
        {"a CSV merchant of NULs is blank",
         "bank.csv",
         "Date,Merchant,Amount\n2024-03-01,\0\0\0,-5.00\n2024-03-02,KEPT,-1.00\n"s,
         {"KEPT"},
         {"Row 2: merchant is blank"}},
        {"CSV cells and headers lose them, tabs stay",
         "bank.csv",
         "Date,Mer\x01"
         "chant,Amount\n2024-03-01,\"CO\x1f"
         "FFEE\tBAR\r\n\",-5.00\n"s,
         {"COFFEE\tBAR"},
         {}},
        {"Venmo cells lose them",
         "venmo.csv",
         VENMO_HEADER + ",1,2024-03-01T10:00:00,Payment,Complete,Din\x00ner,,Sam\x02,- $5.00\n"s,
         {"Sam"},
         {}},
        {"an OFX name of NULs is no name",
         "bank.qfx",
         ofx_with("<NAME>\0\0\0\n<MEMO>GAS"s),
         {"GAS"},
         {}},
        {"OFX values and their character references lose them",
         "bank.qfx",
         ofx_with("<NAME>SH&#1;ELL\x0b OIL"),
         {"SHELL OIL"},
         {}},
    };
    for (const auto& c : cases) {
        const ParseResult result = parse_file(c.file_name, c.bytes);
        std::vector<std::string> merchants;
        for (const auto& row : result.transactions) merchants.push_back(row.merchant);
        EXPECT_EQ(merchants, c.merchants) << "input: " << c.name;
        EXPECT_EQ(result.warnings, c.warnings) << "input: " << c.name;
    }
}

}  // namespace
