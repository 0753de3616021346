/*
 * Tests the rules the importers share: how a row is classified, which reader a file goes to and
 * which ledger account an import should be filed under. The first two are checked with plain calls
 * and tables. The account lookup runs against a real database file holding two small tables, which
 * each test fills before asking for a name. An empty name means that no single account could be
 * settled on.
 */
#include "ledger/importers/importers.hpp"

#include <gtest/gtest.h>

#include "core/db.hpp"
#include "ledger/importers/importer_fixtures.hpp"
#include "support/temp_dir.hpp"

using namespace quorvanta;
using namespace quorvanta::ledger;
using namespace quorvanta::testing_support;

TEST(Importers, ClassifiesTransfersRefundsAndDiscoverCredits) {
    // One call and its outcome; the category is optional because a file may give none.
    struct Case {
        const char* institution;
        const char* merchant;
        std::optional<std::string> category;
        std::int64_t cents;
        ReportingClassification expected;
    };
    // The second field is the review reason, which only the uncategorised card credit fills.
    const ReportingClassification transfer{"transfer", ""};
    const ReportingClassification refund{"refund", ""};
    const ReportingClassification plain{"auto", ""};
    const ReportingClassification card_credit{"auto", "discover_credit"};
    // Merchant patterns for transfers belong to an institution: "Online Payment 123 To Card" is
    // one under bank_of_america, while "Online Payment" under ally is not. A transfer category
    // works anywhere, whatever its case and outer blanks. Refunds need a positive amount and a
    // whole word, so -500 and "PREFUND" stay plain. Income tax returns stay plain even beside a
    // second "return", yet "Tax refund" counts. A refund word in the category is enough on its
    // own. Other positive amounts become card credits under discover_card but not under discover.
    const Case cases[] = {
        {"ally", "REQUESTED TRANSFER TO SAVINGS", std::nullopt, -10000, transfer},
        {"ally", "Online Payment", std::nullopt, -10000, plain},
        {"bank_of_america", "VENMO DES:CASHOUT ID:123", std::nullopt, 5000, transfer},
        {"bank_of_america", "Online Payment 123 To Card", std::nullopt, -10000, transfer},
        {"merrill_edge", "ACCTVERIFY", std::nullopt, 1, transfer},
        {"discover", "DIRECTPAY FULL BALANCE", std::nullopt, 100, transfer},
        {"discover_card", "Payment Received - Thank You", std::nullopt, 100, transfer},
        {"homeloanserv", "online payment", std::nullopt, -100, plain},
        {"", "Anything", std::string(" TRANSFERS "), -100, transfer},
        {"venmo", "Anything", std::string("transfer"), 100, transfer},
        {"", "Tax refund", std::nullopt, 500, refund},
        {"", "IRS income tax return", std::nullopt, 500, plain},
        {"", "Tax return and store return", std::nullopt, 500, plain},
        {"", "STORE RETURN", std::nullopt, 500, refund},
        {"", "Returned item", std::nullopt, 500, refund},
        {"", "Rebate check", std::nullopt, 500, refund},
        {"", "Tax refund", std::nullopt, -500, plain},
        {"", "PREFUND DEPOSIT", std::nullopt, 500, plain},
        {"", "AMAZON", std::string("Refunded"), 500, refund},
        {"discover_card", "AMAZON MKTP", std::nullopt, 500, card_credit},
        {"discover_card", "AMAZON REFUND", std::nullopt, 500, refund},
        {"discover_card", "AMAZON MKTP", std::nullopt, -500, plain},
        {"discover", "AMAZON MKTP", std::nullopt, 500, plain},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(
            reporting_classification_for_import(c.institution, c.merchant, c.category, c.cents),
            c.expected)
            << "input: " << c.institution << " / " << c.merchant << " / "
            << c.category.value_or("-") << " / " << c.cents;
    }
}

TEST(Importers, InstitutionsAndTheirAccountTokens) {
    // The whole list is compared, so adding or reordering institutions has to be repeated here.
    std::vector<std::string_view> keys;
    for (const auto& institution : INSTITUTIONS) keys.push_back(institution.key);
    EXPECT_EQ(keys, (std::vector<std::string_view>{"", "ally", "bank_of_america", "merrill_edge",
                                                   "discover", "homeloanserv", "venmo"}));
    // The empty key is a real entry with a name of its own, not a failed lookup; the assertion
    // guards the dereference below it.
    ASSERT_NE(find_institution(""), nullptr);
    EXPECT_EQ(find_institution("")->name, "Other / existing file");
    // This key means something to the classification only and is no institution a user can choose.
    EXPECT_EQ(find_institution("discover_card"), nullptr);
    // Tokens are the spellings searched for in account names. The empty key has none, so it can
    // never match an account.
    EXPECT_EQ(institution_account_tokens("homeloanserv"),
              (std::vector<std::string_view>{"homeloanserv", "home loan serv"}));
    EXPECT_TRUE(institution_account_tokens("").empty());
}

TEST(Importers, ChoosesTheFileReaderBySuffixAndContent) {
    // The content decides here: the Venmo columns send the file to the Venmo reader although the
    // caller chose ally.
    const std::string venmo = read_importer_fixture("venmo_statement.csv");
    const auto as_venmo = parse_file("downloads/activity.csv", venmo, "ally");
    ASSERT_FALSE(as_venmo.transactions.empty());
    EXPECT_EQ(as_venmo.transactions[0].source, "venmo:activity.csv");

    const std::string bank = "Date,Merchant,Amount\n2024-01-01,SHOP,-1\n";
    // The suffix is matched without regard to case, while the source keeps the file name as given.
    EXPECT_EQ(parse_file("A.CSV", bank, "ally").transactions.at(0).source, "ally:A.CSV");
    // Under Venmo even a plain bank layout goes to the Venmo reader, which refuses it.
    EXPECT_EQ(validation_sentence([&] { parse_file("a.csv", bank, "venmo"); }),
              "Venmo CSV requires the statement activity columns ID, Datetime, Type, Status, and "
              "Amount (total).");

    const std::string ofx = read_importer_fixture("discover_card.qfx");
    for (const char* name : {"s.qfx", "s.OFX", "s.qbo"}) {
        EXPECT_EQ(parse_file(name, ofx, "discover").transactions.size(), 3u) << "input: " << name;
    }

    // "csv" has no dot and ".csv" has nothing before it, so neither counts as having a suffix;
    // .xls is refused although .xlsx is supported.
    const std::pair<const char*, const char*> refusals[] = {
        {"statement.txt", "Only .csv, .qfx, .qbo, .ofx, and .xlsx files are supported."},
        {"csv", "Only .csv, .qfx, .qbo, .ofx, and .xlsx files are supported."},
        {".csv", "Only .csv, .qfx, .qbo, .ofx, and .xlsx files are supported."},
        {"book.xls", "Only .csv, .qfx, .qbo, .ofx, and .xlsx files are supported."},
    };
    for (const auto& [name, sentence] : refusals) {
        EXPECT_EQ(validation_sentence([&] { parse_file(name, bank); }), sentence)
            << "input: " << name;
    }
    // The file itself is acceptable in both calls, so the institution is the only possible reason
    // for the refusal.
    EXPECT_EQ(validation_sentence([&] { parse_file("a.csv", bank, "wells_fargo"); }),
              "Choose a supported institution.");
    EXPECT_EQ(validation_sentence([&] { parse_file("a.csv", bank, "discover_card"); }),
              "Choose a supported institution.");
}

TEST(Importers, TheVenmoHeaderIsLookedForInTheFirstFiftyRecords) {
    // Has the five required columns plus two of a plain bank layout, which must not get in the
    // way. Dropping only Status, as the last check does, is enough to lose the match.
    const std::string header = ",ID,Datetime,Type,Status,Amount (total),Date,Merchant\n";
    std::string late;
    for (int i = 0; i < 50; ++i) late += "x\n";
    // 49 blank lines put the header on record 50, the last one looked at, so blank lines count as
    // records. The next check puts it on record 51.
    EXPECT_TRUE(has_venmo_activity_header(std::string(49, '\n') + header));
    EXPECT_FALSE(has_venmo_activity_header(late + header));
    EXPECT_FALSE(has_venmo_activity_header(",ID,Datetime,Type,Amount (total)\n"));
}

namespace {

// Gives each test its own empty database, so accounts from one test cannot make another one
// ambiguous.
class ImportersPreferredAccount : public ::testing::Test {
protected:
    void SetUp() override {
        db_ = Db::open(dir_.path() / "finance.db");
        // Holds just the columns these tests fill. Account names are unique without regard to
        // case, so a test cannot add two that differ only in capitals.
        db_->execute_script(R"sql(
            CREATE TABLE accounts (
                id INTEGER PRIMARY KEY,
                name TEXT NOT NULL COLLATE NOCASE UNIQUE,
                institution TEXT NOT NULL DEFAULT '',
                active INTEGER NOT NULL DEFAULT 1);
            CREATE TABLE simplefin_accounts (
                id INTEGER PRIMARY KEY,
                institution_name TEXT NOT NULL,
                account_name TEXT NOT NULL,
                status TEXT NOT NULL DEFAULT 'open',
                ledger_account_id INTEGER REFERENCES accounts(id));)sql");
    }

    // Commits at once, so that the lookup starts with no transaction open, and returns the new id
    // for use in a mapping.
    std::int64_t account(const std::string& name, const std::string& institution = "",
                         bool active = true) {
        db_->execute("INSERT INTO accounts (name, institution, active) VALUES (:n, :i, :a)",
                     {{":n", name}, {":i", institution}, {":a", active}});
        db_->commit();
        return db_->last_insert_rowid();
    }

    // A ledger of nullopt stores a provider account that is not mapped to anything yet.
    void simplefin(const std::string& institution, const std::string& name,
                   std::optional<std::int64_t> ledger, const std::string& status = "open") {
        db_->execute(R"sql(
            INSERT INTO simplefin_accounts
                (institution_name, account_name, status, ledger_account_id)
            VALUES (:i, :n, :s, :l))sql",
                     {{":i", institution}, {":n", name}, {":s", status}, {":l", ledger}});
        db_->commit();
    }

    // Declared before db_ and therefore destroyed after it, so the database is closed while its
    // directory still exists.
    TempDir dir_;
    std::unique_ptr<Db> db_;
};

}  // namespace

TEST_F(ImportersPreferredAccount, TwoMatchingAccountsWithoutAMappingGiveNoName) {
    // Both names contain the token, and guessing between them could file an import under the wrong
    // account, so the answer is empty. "Joint Checking" lacks the word ally and is found through
    // its institution column.
    account("Discover it Card");
    account("Discover Savings");
    account("Joint Checking", "ally");
    EXPECT_EQ(preferred_import_account_name(*db_, "discover"), "");
    EXPECT_EQ(preferred_import_account_name(*db_, "ally"), "Joint Checking");
    EXPECT_EQ(preferred_import_account_name(*db_, ""), "");
    EXPECT_EQ(preferred_import_account_name(*db_, "wells_fargo"), "");
    // The lookup must leave no transaction open behind it.
    EXPECT_FALSE(db_->in_transaction());
}

TEST_F(ImportersPreferredAccount, AnOpenSimpleFinMappingDecides) {
    // This name alone would match the token, so the test also shows that a mapping is preferred to
    // a name.
    account("Discover it Card");
    const auto savings = account("Household Savings");
    const auto closed = account("Old Card");
    const auto inactive = account("Retired Card", "", false);
    simplefin("Discover Bank", "Cashback Debit", savings);
    // Each remaining mapping fails for one reason: a closed provider account, an inactive ledger
    // account, and no ledger account at all. Only the savings mapping is left, though its ledger
    // name never mentions Discover.
    simplefin("Discover", "Old card", closed, "closed");
    simplefin("Discover", "Retired", inactive);
    simplefin("Discover", "Not mapped", std::nullopt);
    EXPECT_EQ(preferred_import_account_name(*db_, "discover"), "Household Savings");
}

TEST_F(ImportersPreferredAccount, FallsBackToTheAccountsOwnInstitutionAndName) {
    // Matches because "Home Loan Servicing" contains the token "home loan serv" when case is
    // ignored. The escrow account below names the other token but is inactive, so it does not make
    // the answer ambiguous.
    const auto mortgage = account("Mortgage", "Home Loan Servicing");
    account("HomeLoanServ escrow", "", false);
    simplefin("Some Bank", "Checking", mortgage);  // maps, but names no token
    EXPECT_EQ(preferred_import_account_name(*db_, "homeloanserv"), "Mortgage");
    // Two mapped provider accounts of the institution on two ledger accounts: no single answer,
    // and the ledger's own names decide.
    const auto a = account("Venmo Sam");
    const auto b = account("Shared wallet");
    simplefin("Venmo", "Sam", a);
    simplefin("Venmo", "Pat", b);
    EXPECT_EQ(preferred_import_account_name(*db_, "venmo"), "Venmo Sam");
}
