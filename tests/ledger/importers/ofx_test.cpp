/*
 * Runs parse_ofx on statement fixtures and on short tag texts, checking names, dates, amounts,
 * warnings and above all the external ids. An id is rebuilt here from its parts: a short
 * fingerprint of the account, then the bank's FITID or a generated substitute. Expected hashes
 * therefore fix the exact order of the fields and the bars between them, and any change there
 * would make known transactions look new. A failed transaction leaves a warning as long as another
 * one in the file can be imported; otherwise the call throws.
 */
#include "ledger/importers/ofx.hpp"

#include <gtest/gtest.h>

#include "core/crypto.hpp"
#include "ledger/importers/importer_fixtures.hpp"

using namespace quorvanta;
using namespace quorvanta::ledger;
using namespace quorvanta::testing_support;

namespace {

// Keeps the first 24 hex digits of the hash, which are 12 bytes; this shortened form is hashed
// again together with the transaction's own id.
std::string fingerprint(const std::string& material) {
    return crypto::sha256_hex(material).substr(0, 24);
}

// Closes only the outer block, so tags inside it may stay unclosed as in SGML statements.
std::string block(const std::string& inner) { return "<STMTTRN>" + inner + "</STMTTRN>\n"; }

}  // namespace

TEST(Ofx, ReadsASgmlCardStatementUnderDiscover) {
    const auto result =
        parse_ofx(read_importer_fixture("discover_card.qfx"), "downloads/Discover.qfx", "discover");
    ASSERT_EQ(result.transactions.size(), 3u);
    // Transactions are numbered by their place in the file, counting from 1, and the three before
    // this one were imported.
    EXPECT_EQ(result.warnings,
              std::vector<std::string>{"Transaction 4: invalid OFX posted date '20240230'"});
    EXPECT_EQ(result.skipped, 1);

    // The name alone is the merchant, while the raw description adds the memo after a long dash.
    // The account is put together from the institution, the account type and the last four digits.
    const auto fuel = result.transactions[0];
    EXPECT_EQ(fuel.merchant, "SHELL OIL & GAS");
    EXPECT_EQ(fuel.raw_description, "SHELL OIL & GAS \u2014 FUEL");
    EXPECT_EQ(fuel.posted_date, "2024-03-05");
    EXPECT_EQ(fuel.amount_cents, -4210);
    EXPECT_EQ(fuel.account, "Discover Credit card \u20221234");
    EXPECT_EQ(fuel.source, "discover:Discover.qfx");
    // The account number is hashed with its blanks as written, and the FITID follows the
    // fingerprint after a bar.
    EXPECT_EQ(
        fuel.external_id,
        "ofx:" + crypto::sha256_hex(
                     fingerprint("Discover Financial Services|6011 0000 0000 1234|CREDITCARD") +
                     "|FIT001"));
    // These two fields stay empty for OFX rows, unlike CSV rows; the external id alone identifies
    // them.
    EXPECT_EQ(fuel.identity_key, "");
    EXPECT_EQ(fuel.native_id, "");
    EXPECT_EQ(fuel.reporting_kind, "auto");

    // A payment to the card is money moved between own accounts, so it is kept out of the reports.
    const auto payment = result.transactions[1];
    EXPECT_EQ(payment.amount_cents, 30000);
    EXPECT_EQ(payment.reporting_kind, "transfer");
    EXPECT_EQ(payment.category, "Transfers");
    EXPECT_TRUE(payment.excluded_from_reports);

    const auto credit = result.transactions[2];
    EXPECT_EQ(credit.merchant, "AMAZON MKTP");
    EXPECT_EQ(credit.review_reason, "discover_credit");
    EXPECT_EQ(credit.category, std::nullopt);
}

TEST(Ofx, WithoutAnInstitutionTheSameFileIsPlainImportedActivity) {
    // Leaves out the optional arguments, which shows their defaults: the file name statement.qfx
    // and the source prefix ofx.
    const auto result = parse_ofx(read_importer_fixture("discover_card.qfx"));
    EXPECT_EQ(result.transactions[0].account, "Imported Credit card \u20221234");
    EXPECT_EQ(result.transactions[0].source, "ofx:statement.qfx");
    // The same payment was a transfer under Discover, because that wording only means something
    // for that institution.
    EXPECT_EQ(result.transactions[1].reporting_kind, "auto");
    EXPECT_EQ(result.transactions[2].review_reason, "");
    // The account's identity does not depend on the institution chosen.
    const auto under_discover =
        parse_ofx(read_importer_fixture("discover_card.qfx"), "a.qfx", "discover", "Joint card");
    // Neither the institution nor the label enters the hash when the file names its account, so
    // importing the file again with other choices still finds the same rows.
    EXPECT_EQ(under_discover.transactions[0].external_id, result.transactions[0].external_id);
    EXPECT_EQ(under_discover.transactions[0].account, "Joint card");
}

TEST(Ofx, ReadsAnXmlBankStatementWithFallbackIdentities) {
    const auto result = parse_ofx(read_importer_fixture("ally_checking.ofx"), "ally.ofx", "ally");
    ASSERT_EQ(result.transactions.size(), 4u);
    // These warnings are only notes: both transactions are imported and the skipped count stays 0.
    EXPECT_EQ(result.warnings, (std::vector<std::string>{
                                   "Transaction 2: missing FITID; generated a stable fallback ID",
                                   "Transaction 3: missing FITID; generated a stable fallback ID",
                               }));
    EXPECT_EQ(result.skipped, 0);
    const std::string fp = fingerprint("124003116|9876543210|CHECKING");

    const auto check = result.transactions[0];
    EXPECT_EQ(check.account, "Ally Bank Checking \u20223210");
    EXPECT_EQ(check.raw_description, "CHECK 1001");
    EXPECT_EQ(check.notes, "Check 1001");
    EXPECT_EQ(check.amount_cents, -15000);

    const auto deposit = result.transactions[1];
    EXPECT_EQ(deposit.merchant, "Direct Dep");
    EXPECT_EQ(deposit.raw_description, "Direct Dep");
    EXPECT_EQ(deposit.amount_cents, 200000);
    // Without a FITID the id is built from the fingerprint, date, merchant, cents and an empty
    // field. The two deposits are equal in all of these, so the occurrence, 1 or 2, is what keeps
    // both.
    const std::string fallback = fp + "|2024-04-03|Direct Dep|200000|";
    EXPECT_EQ(deposit.external_id, "ofx:" + crypto::sha256_hex(fallback + "|1"));
    EXPECT_EQ(result.transactions[2].external_id, "ofx:" + crypto::sha256_hex(fallback + "|2"));

    const auto transfer = result.transactions[3];
    EXPECT_EQ(transfer.reporting_kind, "transfer");
    EXPECT_EQ(transfer.raw_description, "REQUESTED TRANSFER TO SAVINGS \u2014 Caf\u00e9 fund");
    EXPECT_EQ(transfer.external_id, "ofx:" + crypto::sha256_hex(fp + "|A4"));

    // Occurrences start again with each call, so a second reading gives the very same rows and
    // ids.
    EXPECT_EQ(
        parse_ofx(read_importer_fixture("ally_checking.ofx"), "ally.ofx", "ally").transactions,
        result.transactions);
}

TEST(Ofx, ReadsUnclosedBlocksAndTagsInAnyCase) {
    // The next STMTTRN tag ends a block that was never closed, and a value may sit on the line
    // after its tag. The first name tag is in lower case and has an attribute. The second
    // transaction has neither name nor memo and falls back to its type, written "Debit"; in the
    // third the memo is preferred to the type and is not repeated in the description.
    const std::string text =
        "<OFX><BANKACCTFROM><ACCTID>55<ACCTTYPE>savings</BANKACCTFROM>\n"
        "<STMTTRN><TRNTYPE>DEBIT<DTPOSTED>20240101<TRNAMT>-1<FITID>a<name lang=\"en\">ONE\n"
        "<STMTTRN>\n<TRNTYPE>\nDEBIT\n<DTPOSTED>20240102\n<TRNAMT>-2.5\n<FITID>b\n"
        "<STMTTRN><TRNTYPE>POS<DTPOSTED>20240103<TRNAMT>3<FITID>c<MEMO>Only memo\n</OFX>";
    const auto result = parse_ofx(text, "s.qfx");
    ASSERT_EQ(result.transactions.size(), 3u);
    EXPECT_EQ(result.transactions[0].merchant, "ONE");
    EXPECT_EQ(result.transactions[1].merchant, "Debit");
    EXPECT_EQ(result.transactions[1].amount_cents, -250);
    EXPECT_EQ(result.transactions[2].merchant, "Only memo");
    EXPECT_EQ(result.transactions[2].raw_description, "Only memo");
    // An account number shorter than four digits is shown whole.
    EXPECT_EQ(result.transactions[0].account, "Imported Savings \u202255");
}

TEST(Ofx, AccountNamesAndFingerprintsFollowTheAccountType) {
    // Head is the account part in front of a single transaction, and the last field is the text
    // whose fingerprint is expected.
    struct Case {
        std::string head;
        std::string institution;
        std::string label;
        std::string account;
        std::string fingerprint_material;
    };
    // In the first case the account number is shown as 9876 without its blank but hashed as
    // written, and the type comes from the enclosing tag. A FID becomes the first field of the
    // fingerprint. When no account number is given, the account's name stands in for it, and the
    // chosen institution goes in front: "ally|My loan|LOAN".
    const Case cases[] = {
        {"<INVACCTFROM><BROKERID>x<ACCTID>ZZ-9 876</INVACCTFROM>", "merrill_edge", "",
         "Merrill Edge Investment \u20229876", "|ZZ-9 876|INVESTMENT"},
        {"<ACCTTYPE>CD", "", "", "Imported CD", "|Imported CD|CD"},
        {"<ACCTTYPE>moneymrkt<ACCTID>1<FID>99", "", "", "Imported Money market \u20221",
         "99|1|MONEYMRKT"},
        {"<ACCTTYPE>LOAN", "ally", " My loan ", "My loan", "ally|My loan|LOAN"},
        {"", "", "", "Imported Account", "|Imported Account|"},
    };
    for (const auto& c : cases) {
        const std::string text = c.head + block("<DTPOSTED>20240101<TRNAMT>-1<FITID>id1<NAME>SHOP");
        const auto result = parse_ofx(text, "s.qfx", c.institution, c.label);
        ASSERT_EQ(result.transactions.size(), 1u) << "input: " << c.head;
        EXPECT_EQ(result.transactions[0].account, c.account) << "input: " << c.head;
        EXPECT_EQ(result.transactions[0].external_id,
                  "ofx:" + crypto::sha256_hex(fingerprint(c.fingerprint_material) + "|id1"))
            << "input: " << c.head;
    }
}

TEST(Ofx, RefusesFilesWithoutImportableTransactions) {
    // Each block fails in its own way: a date with dashes, a missing amount and a zero amount. The
    // error quotes only the first of them.
    const std::string all_fail = block("<DTPOSTED>2024-03-01<TRNAMT>-1<FITID>1") +
                                 block("<DTPOSTED>20240301<FITID>2") +
                                 block("<DTPOSTED>20240301<TRNAMT>0.00<FITID>3");
    // STMTTRNRS begins with the letters of STMTTRN but is another tag and must not count as a
    // transaction. A file without transactions and a file whose transactions all fail get
    // different sentences.
    const std::pair<std::string, std::string> cases[] = {
        {"<OFX><STMTTRNRS><STMTRS></STMTRS></STMTTRNRS></OFX>",
         "The QFX/OFX file contains no statement transactions."},
        {"", "The QFX/OFX file contains no statement transactions."},
        {all_fail,
         "The QFX/OFX file has no importable transactions. Transaction 1: invalid OFX posted "
         "date '2024-03-01'"},
        {block("<TRNAMT>5"),
         "The QFX/OFX file has no importable transactions. Transaction 1: invalid OFX posted "
         "date ''"},
    };
    for (const auto& [text, sentence] : cases) {
        EXPECT_EQ(validation_sentence([&] { parse_ofx(text); }), sentence) << "input: " << text;
    }
}

TEST(Ofx, PostedDatesNeedEightDigitsOfARealDate) {
    // Whatever follows the first eight digits is ignored, the time zone included. Seven digits are
    // too few, and a day or month that does not exist is refused.
    const std::pair<const char*, const char*> cases[] = {
        {"20240229", "2024-02-29"},
        {"20240301093000.000[-5:EST]", "2024-03-01"},
        {"2023022", "invalid OFX posted date '2023022'"},
        {"20230229", "invalid OFX posted date '20230229'"},
        {"20241301", "invalid OFX posted date '20241301'"},
    };
    for (const auto& [posted, outcome] : cases) {
        // The second block is always importable; without it a bad date in the first would make the
        // whole call throw instead of leaving a warning.
        const std::string text = block(std::string("<DTPOSTED>") + posted + "<TRNAMT>1<FITID>x") +
                                 block("<DTPOSTED>20240101<TRNAMT>1<FITID>y");
        const auto result = parse_ofx(text);
        // Two transactions mean that the date was accepted. With only one, the reason is cut out
        // of the first warning, so a single column can hold either outcome.
        const std::string got =
            result.transactions.size() == 2
                ? result.transactions[0].posted_date
                : result.warnings.at(0).substr(std::string("Transaction 1: ").size());
        EXPECT_EQ(got, outcome) << "input: " << posted;
    }
}

TEST(Ofx, ACommaIsTheDecimalSeparatorOfAnAmountWithoutAPeriod) {
    const auto result = parse_ofx(read_importer_fixture("decimal_comma.qfx"), "releve.qfx");
    ASSERT_EQ(result.transactions.size(), 3u);
    EXPECT_EQ(row_named(result, "LOYER MAI").amount_cents, -20000);
    EXPECT_EQ(row_named(result, "BOULANGERIE").amount_cents, -1250);
    EXPECT_EQ(row_named(result, "SALAIRE").amount_cents, 123456);  // a period: commas group
    // Two commas and no period cannot be one decimal separator, so the amount is refused rather
    // than guessed. The warning quotes it as the file wrote it.
    EXPECT_EQ(result.warnings,
              std::vector<std::string>{
                  "Transaction 4: invalid amount '-1,234,56': Amount must be a valid number."});
}

TEST(Ofx, ACdataSectionIsTheTextOfItsElement) {
    const auto result = parse_ofx(read_importer_fixture("cdata_payees.ofx"), "bank.ofx");
    ASSERT_EQ(result.transactions.size(), 3u);
    // Angle brackets inside a CDATA section are plain text; read as markup, they would cut the
    // name short.
    EXPECT_EQ(result.transactions[0].merchant, "Joe's <Bar> & Grill");
    EXPECT_EQ(result.transactions[0].raw_description, "Joe's <Bar> & Grill \u2014 Table 4");
    EXPECT_EQ(result.transactions[1].merchant, "PARK & RIDE & Co LOT 9");
    EXPECT_EQ(result.transactions[2].merchant, "Direct Debit");  // a blank section is no name
}
