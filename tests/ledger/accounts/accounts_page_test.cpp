/*
 * Drives the accounts pages through a test client and compares three results: the redirect
 * address, the page that the redirect leads to, and the rows left in the database. Each test
 * builds its own profile, but the cases looped over inside a test share one, so names and row
 * counts carry over from case to case. The client and the database handle work on the same
 * profile, which lets a test check what a form really stored. Tests that post load /accounts once
 * before their first post.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ledger/accounts/accounts_support.hpp"
#include "support/test_profile.hpp"

using namespace quorvanta;
using namespace quorvanta::account_tests;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Starts from a form that would be accepted and lays the given fields over it, so a test names
// just the field it is about. For example, passing a kind of "piggy_bank" keeps the name "Joint
// Checking" and replaces "checking".
web::Fields account_fields(web::Fields extra) {
    web::Fields fields = {{"name", "Joint Checking"}, {"kind", "checking"}};
    for (auto& [key, value] : extra) {
        // Emplacing alone would not replace a default that is already there; erasing the key first
        // makes the caller's value the one that is sent.
        fields.erase(key);
        fields.emplace(key, value);
    }
    return fields;
}

}  // namespace

TEST(AccountsPage, EachViewShowsItsOwnSectionsAndUnknownViewsShowTheAccounts) {
    TestProfile profile;
    auto client = profile.client();
    // Each view is tried with more than one spelling, and RESERVES and Reconciliation must still
    // reach their own sections, so letter case does not matter. The last entry names a view that
    // does not exist and expects the same form as the bare address.
    const std::pair<const char*, const char*> cases[] = {
        {"/accounts", "id=\"add-account\""},
        {"/accounts?view=accounts", "id=\"account-cleanup\""},
        {"/accounts?view=RESERVES", "id=\"investment-performance\""},
        {"/accounts?view=reserves", "id=\"emergency-planning\""},
        {"/accounts?view=reconciliation", "id=\"transfer-pairing\""},
        {"/accounts?view=Reconciliation", "id=\"statement-reconciliation\""},
        {"/accounts?view=ledger", "id=\"add-account\""},
    };
    for (const auto& [url, marker] : cases) {
        const auto res = client.get(url);
        EXPECT_EQ(res.status, 200) << "url: " << url;
        EXPECT_THAT(res.body, HasSubstr(marker)) << "url: " << url;
    }
    // The loop would also pass if a page printed the sections of all views at once. This check
    // rules that out for the reserves view.
    EXPECT_THAT(client.get("/accounts?view=reserves").body, Not(HasSubstr("id=\"add-account\"")));
}

TEST(AccountsPage, TheYearAndReturnAddressAreKeptOnlyWhenUsable) {
    TestProfile profile;
    auto client = profile.client();
    // The year comes back as a form value. Both 2024 and 1999 are well-formed numbers, so 1999 is
    // dropped for its value and not for its format.
    EXPECT_THAT(client.get("/accounts?view=reserves&year=2024").body, HasSubstr("value=\"2024\""));
    EXPECT_THAT(client.get("/accounts?view=reserves&year=1999").body,
                Not(HasSubstr("value=\"1999\"")));
    EXPECT_THAT(client.get("/accounts?return_to=/transactions").body,
                HasSubstr("name=\"return_to\" value=\"/transactions\""));
    // Three ways to name another host: without a scheme, with a scheme, and with a backslash,
    // which browsers read as a slash. The field must still be on the page, but with an empty
    // value.
    for (const char* unsafe : {"//evil.example", "https://evil.example", "/\\evil.example"}) {
        EXPECT_THAT(client.get(std::string("/accounts?return_to=") + unsafe).body,
                    HasSubstr("name=\"return_to\" value=\"\""))
            << "return_to: " << unsafe;
    }
}

TEST(AccountsPage, ANewAccountTakesItsSideFromTheKindUnlessOneIsGiven) {
    TestProfile profile;
    auto client = profile.client();
    client.get("/accounts");
    struct Case {
        const char* kind;
        const char* side;
        const char* stored;
    };
    // An empty side asks for the one that goes with the kind, so credit_card gives liability. A
    // side that is sent wins, so credit_card with asset stays an asset. An empty kind is accepted
    // too and ends up as an asset.
    const Case cases[] = {{"credit_card", "", "liability"}, {"credit_card", "asset", "asset"},
                          {"mortgage", "", "liability"},    {"loan", "", "liability"},
                          {"checking", "", "asset"},        {"", "", "asset"}};
    auto db = profile.db();
    int n = 0;
    for (const auto& c : cases) {
        // The number keeps the names apart: a repeated name would be refused, and the query below
        // finds the row by its name.
        const std::string name = "Account " + std::to_string(++n);
        const auto res =
            client.post("/accounts", {{"name", name}, {"kind", c.kind}, {"balance_side", c.side}});
        EXPECT_EQ(res.header("Location"), "/accounts?view=accounts") << "kind: " << c.kind;
        EXPECT_THAT(landing_page(client, res), HasSubstr("Account added to this profile."))
            << "kind: " << c.kind;
        const auto row = db->query_one("SELECT kind, balance_side FROM accounts WHERE name = :n",
                                       {{":n", name}});
        // Stops the test here when the row is missing, because the checks below dereference it.
        ASSERT_TRUE(row) << "kind: " << c.kind;
        EXPECT_EQ(row->text("balance_side"), c.stored) << "kind: " << c.kind << " side: " << c.side;
        // Looks at the first character, so just the case with the empty kind expects the stored
        // value "other"; the rest expect the kind they sent.
        EXPECT_EQ(row->text("kind"), *c.kind ? c.kind : "other");
    }
}

TEST(AccountsPage, AnOpeningBalanceIsWrittenAndStartsThePositionOnItsDate) {
    TestProfile profile;
    auto client = profile.client();
    client.get("/accounts");
    // No position start date is sent. Position tracking is switched on, so the start must be taken
    // from the opening balance date, 2024-01-31. The blanks around the institution are there to be
    // trimmed.
    const auto res =
        client.post("/accounts", account_fields({{"opening_balance", "$1,234.56"},
                                                 {"opening_balance_date", "2024-01-31"},
                                                 {"include_in_position", "yes"},
                                                 {"institution", "  ally  "},
                                                 {"return_to", "/transactions?month=2024-01"}}));
    // A return address within the site replaces the usual /accounts?view=accounts and keeps its
    // own query string.
    EXPECT_EQ(res.header("Location"), "/transactions?month=2024-01");
    auto db = profile.db();
    const auto account = db->query_one("SELECT * FROM accounts WHERE name = 'Joint Checking'");
    ASSERT_TRUE(account);
    EXPECT_EQ(account->text("position_start_date"), "2024-01-31");
    EXPECT_EQ(account->text("institution"), "ally");
    // Needs no filter, since a new profile holds no balance snapshots and this test writes a
    // single one.
    const auto balance = db->query_one("SELECT * FROM account_balance_snapshots");
    ASSERT_TRUE(balance);
    // The dollar sign and the comma are dropped and the amount is held in whole cents: $1,234.56
    // becomes 123456.
    EXPECT_EQ(balance->integer("balance_cents"), 123456);
    EXPECT_EQ(balance->text("as_of_date"), "2024-01-31");
    EXPECT_EQ(balance->text("source"), "opening balance");
}

TEST(AccountsPage, RefusedNewAccountsFlashTheSentenceAndLeaveNothingBehind) {
    TestProfile profile;
    auto client = profile.client();
    client.get("/accounts");
    struct Case {
        web::Fields fields;
        const char* sentence;
    };
    // Each case spoils an otherwise valid form. The display orders 10001 and -1 lie one step
    // outside either end of the range. 2024-02-30 and 2024-13-01 have the right shape but are not
    // real dates. The position start 2024-02-01 is one day after the opening balance. The name "
    // cash " collides with the seeded "Cash" once blanks and letter case are ignored.
    const std::vector<Case> cases = {
        {account_fields({{"name", "   "}}), "Enter an account name."},
        {account_fields({{"kind", "piggy_bank"}}), "Choose a supported account type."},
        {account_fields({{"balance_side", "both"}}),
         "Choose whether the account is an asset or liability."},
        {account_fields({{"display_order", "10001"}}),
         "Display order must be between 0 and 10,000."},
        {account_fields({{"display_order", "-1"}}), "Display order must be between 0 and 10,000."},
        {account_fields({{"display_order", "first"}}), "Display order must be a whole number."},
        {account_fields({{"planning_notes", std::string(1001, 'n')}}),
         "Keep account planning context under 1,000 characters."},
        {account_fields({{"reconciliation_start_date", "2024-02-30"}}),
         "Choose a valid reconciliation start date."},
        {account_fields({{"position_start_date", "soon"}}),
         "Choose a valid position tracking start date."},
        {account_fields({{"opening_balance", "10"}}), "Choose the date for the opening balance."},
        {account_fields({{"opening_balance", "ten"}, {"opening_balance_date", "2024-01-31"}}),
         "Enter a valid dollar amount."},
        {account_fields({{"opening_balance", "10"}, {"opening_balance_date", "2024-13-01"}}),
         "Choose a valid opening balance date."},
        {account_fields({{"opening_balance", "10"},
                         {"opening_balance_date", "2024-01-31"},
                         {"include_in_position", "yes"},
                         {"position_start_date", "2024-02-01"}}),
         "Position tracking cannot begin after the opening balance date."},
        // The account row is written before the balance is refused: both must go.
        {account_fields({{"opening_balance", "-10"}, {"opening_balance_date", "2024-01-31"}}),
         "Balances use a positive magnitude; account type supplies the sign."},
        {account_fields({{"name", " cash "}}), "Another account already has that name."},
    };
    auto db = profile.db();
    for (const auto& c : cases) {
        const auto res = client.post("/accounts", c.fields);
        EXPECT_EQ(res.header("Location"), "/accounts?view=accounts") << "sentence: " << c.sentence;
        const std::string page = landing_page(client, res);
        // Matching the end of the flash tag together with the sentence proves that the message
        // stands in the error flash and at its start, not merely somewhere on the page.
        EXPECT_THAT(page, HasSubstr(std::string("flash-error\">") + c.sentence))
            << "sentence: " << c.sentence;
        // The one account is the seeded "Cash". The cases share a profile, so a row left by one
        // case would also fail the cases after it.
        EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM accounts"), 1) << "sentence: " << c.sentence;
        EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM account_balance_snapshots"), 0)
            << "sentence: " << c.sentence;
        // A refused create must not leave an audit entry either, or the log would tell of an
        // account that does not exist.
        EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM audit_log WHERE entity_type = 'account'"), 0)
            << "sentence: " << c.sentence;
    }
}

TEST(AccountsPage, AFailedCreateReopensTheFormOnlyForASafeReturnAddress) {
    TestProfile profile;
    auto client = profile.client();
    client.get("/accounts");
    auto res = client.post("/accounts", {{"name", ""}, {"return_to", "/transactions?page=2"}});
    // The return address is percent-encoded so that its own ? and = are not read as part of the
    // outer query: /transactions?page=2 becomes %2Ftransactions%3Fpage%3D2. The comparison is
    // exact, so the order of the parameters matters as well. The literal is merely split in the
    // middle of %3F; the compiler joins the pieces.
    EXPECT_EQ(res.header("Location"),
              "/accounts?add=1&return_to=%2Ftransactions%"
              "3Fpage%3D2&view=accounts#add-account");
    EXPECT_THAT(landing_page(client, res), HasSubstr("<details open>"));

    for (const char* unsafe : {"//evil.example/x", "/\\evil.example", "https://evil.example"}) {
        // The same empty name as above, but with an address that is not accepted: the redirect
        // then loses add=1 and the fragment along with the address.
        res = client.post("/accounts", {{"name", ""}, {"return_to", unsafe}});
        EXPECT_EQ(res.header("Location"), "/accounts?view=accounts") << "return_to: " << unsafe;
        // Now with a name that is filled in, to check the redirect after a create as well. Putting
        // the address into the name makes it different on each pass, so no pass is refused as a
        // duplicate.
        res = client.post("/accounts",
                          {{"name", std::string("Safe ") + unsafe}, {"return_to", unsafe}});
        EXPECT_EQ(res.header("Location"), "/accounts?view=accounts") << "return_to: " << unsafe;
    }
}

TEST(AccountsPage, EditingSavesTheSettingsAndRefusesAMissingAccount) {
    TestProfile profile;
    auto db = profile.db();
    const auto id = add_account(*db, "Everyday");
    auto client = profile.client();
    client.get("/accounts");
    // The side and the active box are left out on purpose; the checks below show what a missing
    // field turns into on an edit.
    auto res =
        client.post("/accounts/" + std::to_string(id), {{"name", "Everyday Card"},
                                                        {"kind", "credit_card"},
                                                        {"include_in_retirement", "yes"},
                                                        {"planning_notes", "  Pay in full.  "},
                                                        {"display_order", "5"}});
    EXPECT_EQ(res.header("Location"), "/accounts?view=accounts");
    EXPECT_THAT(landing_page(client, res), HasSubstr("Account settings saved."));
    const auto row = db->query_one("SELECT * FROM accounts WHERE id = :id", {{":id", id}});
    EXPECT_EQ(row->text("name"), "Everyday Card");
    // An edit without a side keeps the form's default, not the kind's.
    EXPECT_EQ(row->text("balance_side"), "asset");
    EXPECT_EQ(row->integer("include_in_retirement"), 1);
    EXPECT_EQ(row->text("planning_notes"), "Pay in full.");
    EXPECT_EQ(row->integer("display_order"), 5);
    // Active only while the box is ticked.
    EXPECT_EQ(row->integer("active"), 0);

    // Creating the account has already written an audit entry, so the newest one is taken to get
    // the entry for the edit.
    const auto audit = db->query_one(
        "SELECT * FROM audit_log WHERE entity_type "
        "= 'account' ORDER BY id DESC LIMIT 1");
    EXPECT_EQ(audit->text("action"), "updated");
    EXPECT_EQ(nlohmann::json::parse(audit->text("before_json"))["name"], "Everyday");
    EXPECT_EQ(nlohmann::json::parse(audit->text("after_json"))["name"], "Everyday Card");

    // The profile holds just a few accounts with low ids, so 999 matches none of them.
    res = client.post("/accounts/999", {{"name", "Ghost"}});
    EXPECT_THAT(landing_page(client, res), HasSubstr("That account no longer exists."));
}

TEST(AccountsPage, DeletingNeedsTheExactNameAndAnEmptyAccount) {
    TestProfile profile;
    auto db = profile.db();
    const auto empty = add_account(*db, "Checking");
    auto client = profile.client();
    client.get("/accounts");
    const std::string id = std::to_string(empty);

    // Differs from the stored name in letter case alone, which is enough to refuse. Unlike the
    // check for duplicate names, the confirmation is case-sensitive.
    auto res =
        client.post("/accounts/delete", {{"delete_account_id", id}, {"confirmation", "checking"}});
    EXPECT_EQ(res.header("Location"), "/accounts?view=accounts#account-cleanup");
    EXPECT_THAT(landing_page(client, res),
                HasSubstr("Type the account name exactly to confirm permanent deletion."));
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM accounts WHERE id = :id", {{":id", empty}}), 1);

    // The name is right this time, so the refusal can come only from the id, which is not a
    // number.
    res = client.post("/accounts/delete",
                      {{"delete_account_id", "one"}, {"confirmation", "Checking"}});
    EXPECT_THAT(landing_page(client, res), HasSubstr("Choose an account from the list."));

    // Blanks around the confirmation are trimmed before the comparison, so this one counts as
    // exact.
    res = client.post("/accounts/delete",
                      {{"delete_account_id", id}, {"confirmation", " Checking "}});
    EXPECT_THAT(landing_page(client, res),
                HasSubstr("Permanently deleted the empty account Checking."));
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM accounts WHERE id = :id", {{":id", empty}}), 0);
    const auto audit = db->query_one(
        "SELECT * FROM audit_log WHERE entity_type "
        "= 'account' AND action = 'deleted'");
    ASSERT_TRUE(audit);
    EXPECT_EQ(audit->text("entity_id"), id);
    EXPECT_EQ(audit->text("details"),
              "Permanently deleted after verifying that "
              "no account-linked records remained.");
    // Nothing is left to describe after a deletion, so the after side is null. The entry still
    // carries the id of the deleted account.
    EXPECT_TRUE((*audit)["after_json"].is_null());

    // Repeats the request that has just succeeded. It depends on the deletion above and must come
    // after it.
    res =
        client.post("/accounts/delete", {{"delete_account_id", id}, {"confirmation", "Checking"}});
    EXPECT_THAT(landing_page(client, res), HasSubstr("That account no longer exists."));
}
