// Adding transactions by hand through the page, and the name references behind the form.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ledger/transactions/transactions.hpp"
#include "ledger/transactions/transactions_fixture.hpp"
#include "support/test_profile.hpp"

using namespace quorvanta;
using namespace quorvanta::testing_support;
using ::testing::HasSubstr;

namespace {

// The overrides win over the defaults. Erasing the name first is what lets a new value in: adding
// it beside the default would leave the field with its old value or with two. With {"amount",
// "0.00"} the form keeps Corner Shop and 2024-03-05 and posts just that one amount.
web::Fields entry_form(web::Fields overrides = {}) {
    web::Fields fields = {
        {"merchant", "Corner Shop"}, {"posted_date", "2024-03-05"}, {"amount", "12.50"}};
    for (const auto& [name, value] : overrides) {
        fields.erase(name);
        fields.emplace(name, value);
    }
    return fields;
}

// Counts soft duplicates too, since no condition is applied.
std::int64_t transaction_count(Db& db) {
    return db.scalar("SELECT COUNT(*) FROM transactions").as_int();
}

}  // namespace

// A known reporting kind fixes the sign and beats the direction: a refund marked expense is stored
// as 1250, an expense marked income as -1250. A transfer and an unknown kind leave the sign to the
// direction, where a missing one means money out and "anything" means money in.
TEST(TransactionsEntry, DirectionKindAndCategoryDecideTheStoredSignAndExclusion) {
    struct Case {
        web::Fields fields;
        std::int64_t amount_cents;
        const char* kind;
        int excluded;
    };
    // The category Transfers, in either letter case, turns the stored kind into transfer and sets
    // the exclusion, yet the sign still follows the submitted kind: with income it stays 1250. The
    // last row rounds 725.5 cents to 726 rather than cutting it to 725, and its typed minus does
    // not flip the expense to a positive amount.
    const Case cases[] = {
        {{}, -1250, "auto", 0},
        {{{"direction", "income"}}, 1250, "auto", 0},
        {{{"direction", "anything"}}, 1250, "auto", 0},
        {{{"reporting_kind", "refund"}, {"direction", "expense"}}, 1250, "refund", 0},
        {{{"reporting_kind", "expense"}, {"direction", "income"}}, -1250, "expense", 0},
        {{{"reporting_kind", "loan"}}, 1250, "loan", 0},
        {{{"reporting_kind", "asset_sale"}}, 1250, "asset_sale", 0},
        {{{"reporting_kind", "income"}}, 1250, "income", 0},
        {{{"reporting_kind", "transfer"}, {"direction", "income"}}, 1250, "transfer", 1},
        {{{"reporting_kind", "transfer"}}, -1250, "transfer", 1},
        {{{"reporting_kind", "bogus"}}, -1250, "auto", 0},
        {{{"category", "TRANSFERS"}}, -1250, "transfer", 1},
        {{{"category", "Transfers"}, {"reporting_kind", "income"}}, 1250, "transfer", 1},
        {{{"amount", "$1,234.56"}, {"direction", "income"}}, 123456, "auto", 0},
        {{{"amount", "-7.255"}}, -726, "auto", 0},
    };
    TestProfile profile;
    auto client = profile.client();
    client.get("/transactions");
    auto db = profile.db();
    for (const auto& c : cases) {
        // Leaves the row of the coming post as the only one, which the unfiltered SELECT below
        // relies on. The commit comes before the post, so that the request does not meet a delete
        // still pending on this connection.
        db->execute("DELETE FROM transactions");
        db->commit();
        const auto fields = entry_form(c.fields);
        const auto res = client.post("/transactions", fields);
        // Built from the merged fields, so a failure message shows the defaults as well as the
        // override.
        std::string input;
        for (const auto& [k, v] : fields) input += k + "=" + v + " ";
        EXPECT_EQ(res.status, 302) << "input: " << input;
        // The flash appears on the page the redirect leads to, so the response has to be followed
        // first. Should that page show none or several, only_flash returns their number and the
        // comparison fails with it.
        EXPECT_EQ(only_flash(client.follow(res)), "success: Transaction added.")
            << "input: " << input;
        const auto row = db->query_one("SELECT * FROM transactions");
        // Ends the test when nothing was stored, because the lines below dereference the row.
        ASSERT_TRUE(row) << "input: " << input;
        EXPECT_EQ((*row)["amount_cents"].as_int(), c.amount_cents) << "input: " << input;
        EXPECT_EQ((*row)["reporting_kind"].as_text(), c.kind) << "input: " << input;
        EXPECT_EQ((*row)["excluded_from_reports"].as_int(), c.excluded) << "input: " << input;
    }
}

TEST(TransactionsEntry, AHandMadeRowIsManualWithItsMerchantAsDescriptionAndIsAudited) {
    TestProfile profile;
    auto client = profile.client();
    client.get("/transactions");
    // Merchant and notes carry outer spaces to show that both are trimmed before storing. Amount
    // and date come from the defaults, and with no direction given 12.50 becomes -1250 in the
    // audit check at the end.
    client.post("/transactions", entry_form({{"merchant", "  Farmers Market  "},
                                             {"notes", "  eggs  "},
                                             {"status", "pending"},
                                             {"retirement_excluded", "yes"},
                                             {"category", "Supermarket"},
                                             {"account", "Joint Checking"}}));
    auto db = profile.db();
    // Left joins keep the row in the result even if its category or account was not resolved, so
    // such a failure shows up as a wrong name and not as a missing row.
    const auto row = db->query_one(R"sql(
        SELECT t.*, c.name AS category, a.name AS account FROM transactions AS t
        LEFT JOIN categories AS c ON c.id = t.category_id
        LEFT JOIN accounts AS a ON a.id = t.account_id)sql");
    ASSERT_TRUE(row);
    EXPECT_EQ((*row)["merchant"].as_text(), "Farmers Market");
    EXPECT_EQ((*row)["raw_description"].as_text(), "Farmers Market");
    EXPECT_EQ((*row)["source"].as_text(), "manual");
    EXPECT_EQ((*row)["notes"].as_text(), "eggs");
    EXPECT_EQ((*row)["status"].as_text(), "pending");
    EXPECT_EQ((*row)["retirement_excluded"].as_int(), 1);
    EXPECT_EQ((*row)["category"].as_text(), "Groceries");  // through the import alias
    EXPECT_EQ((*row)["account"].as_text(), "Joint Checking");
    EXPECT_TRUE((*row)["receipt_path"].is_null());

    // The audit entry has no before state, as the row did not exist until this post. Its entity_id
    // is text, hence the conversion of the row's integer id in the comparison.
    const auto audit = db->query_one(
        "SELECT entity_id, before_json, after_json FROM audit_log "
        "WHERE entity_type = 'transaction' AND action = 'created'");
    ASSERT_TRUE(audit);
    EXPECT_EQ((*audit)["entity_id"].as_text(), std::to_string((*row)["id"].as_int()));
    EXPECT_TRUE((*audit)["before_json"].is_null());
    const auto after = nlohmann::json::parse((*audit)["after_json"].as_text());
    EXPECT_EQ(after["merchant"], "Farmers Market");
    EXPECT_EQ(after["amount_cents"], -1250);
}

TEST(TransactionsEntry, RefusesBadFormValuesWithTheOwnersSentenceAndWritesNothing) {
    // The second case has two bad fields and expects one sentence, which fixes the order: merchant
    // before date. The dates cover a day February lacks, 29 February outside a leap year and a
    // month without its leading zero. Of the amounts, 1e30 is a number but too large, while 0.004
    // is above zero as typed and is refused because it rounds to 0 cents.
    const std::pair<web::Fields, const char*> cases[] = {
        {{{"merchant", "   "}}, "Merchant is required."},
        {{{"merchant", "   "}, {"posted_date", "nope"}}, "Merchant is required."},
        {{{"posted_date", ""}}, "Enter a valid date."},
        {{{"posted_date", "2024-02-30"}}, "Enter a valid date."},
        {{{"posted_date", "2023-02-29"}}, "Enter a valid date."},
        {{{"posted_date", "2024-3-05"}}, "Enter a valid date."},
        {{{"amount", ""}}, "Enter a valid amount. Amount must be a valid number."},
        {{{"amount", "12,50.x"}}, "Enter a valid amount. Amount must be a valid number."},
        {{{"amount", "Infinity"}}, "Enter a valid amount. Amount must be a finite number."},
        {{{"amount", "1e30"}}, "Enter a valid amount. Amount is outside the supported range."},
        {{{"amount", "0.00"}}, "Amount must be greater than zero."},
        {{{"amount", "0.004"}}, "Amount must be greater than zero."},
    };
    TestProfile profile;
    auto client = profile.client();
    client.get("/transactions");
    for (const auto& [overrides, sentence] : cases) {
        const auto fields = entry_form(overrides);
        std::string input;
        // Lists just the overrides, since the remaining fields are the same valid defaults in
        // these cases.
        for (const auto& [k, v] : overrides) input += k + "=" + v + " ";
        const auto res = client.post("/transactions", fields);
        EXPECT_EQ(only_flash(client.follow(res)), std::string("error: ") + sentence)
            << "input: " << input;
    }
    // Checked once after the whole table, so a row or audit entry left by any of the refused posts
    // makes the count differ from zero.
    auto db = profile.db();
    EXPECT_EQ(transaction_count(*db), 0);
    EXPECT_EQ(db->scalar(NOT_STARTUP_AUDIT_ROWS).as_int(), 0);
}

// The entry itself is valid in these cases, so the redirect target is all that varies. A leading
// slash is not enough for an address to be local: browsers read "//host" as another host and treat
// a backslash like a slash. A backslash further along, as in "/ok\path", also sends the user back
// to the list.
TEST(TransactionsEntry, GoesBackOnlyToALocalReturnAddress) {
    const std::pair<const char*, const char*> cases[] = {
        {"/transactions?month=2024-03", "/transactions?month=2024-03"},
        {"/accounts", "/accounts"},
        {"", "/transactions"},
        {"//evil.example/x", "/transactions"},
        {"/\\evil.example", "/transactions"},
        {"https://evil.example/", "/transactions"},
        {"/ok\\path", "/transactions"},
    };
    TestProfile profile;
    auto client = profile.client();
    client.get("/transactions");
    for (const auto& [return_to, location] : cases) {
        const auto res = client.post("/transactions", entry_form({{"return_to", return_to}}));
        EXPECT_EQ(res.header("Location"), location) << "input: " << return_to;
    }
}

TEST(TransactionsEntry, ANamedReceiptFileIsStoredAndLinkedToTheNewRow) {
    TestProfile profile;
    auto client = profile.client();
    client.get("/transactions");
    // The content is just the eight-byte PNG signature with no picture behind it, and that is
    // enough for the upload to be accepted.
    web::UploadedFile file{"receipt.png", "image/png", "\x89PNG\r\n\x1a\n", std::nullopt};
    auto res = client.post_multipart("/transactions", entry_form(), {{"receipt", file}});
    EXPECT_EQ(only_flash(client.follow(res)), "success: Transaction added.");
    auto db = profile.db();
    EXPECT_EQ(transaction_count(*db), 1);
    const auto receipt = db->query_one("SELECT * FROM receipts");
    ASSERT_TRUE(receipt);
    EXPECT_EQ(receipt->text("status"), "matched");
    // Reads the receipt path without naming a row, which works here because the ledger still holds
    // one transaction; the next post adds a second.
    EXPECT_EQ(db->scalar("SELECT receipt_path FROM transactions").as_text(),
              receipt->text("file_path"));

    // A file field left empty by the browser is no upload.
    web::UploadedFile empty{"", "application/octet-stream", "", std::nullopt};
    // The form equals the first one in every field, so the count of 2 also shows that a repeated
    // hand-made entry is stored again and not merged.
    res = client.post_multipart("/transactions", entry_form(), {{"receipt", empty}});
    EXPECT_EQ(only_flash(client.follow(res)), "success: Transaction added.");
    EXPECT_EQ(transaction_count(*db), 2);

    // A refused file stores nothing and writes no row.
    web::UploadedFile text_file{"notes.txt", "text/plain", "hello", std::nullopt};
    res = client.post_multipart("/transactions", entry_form(), {{"receipt", text_file}});
    EXPECT_EQ(only_flash(client.follow(res)),
              "error: Receipt must be a JPG, PNG, WebP, or PDF file.");
    EXPECT_EQ(transaction_count(*db), 2);
}

TEST(TransactionsEntry, ReferencesResolveCategoriesAndAccountsByName) {
    TestProfile profile;
    auto db = profile.db();
    // Switches categories off to show that a known but inactive name yields no id, whether it is
    // given directly or through an alias. It is neither switched back on nor created a second
    // time.
    db->execute("UPDATE categories SET active = 0 WHERE name = 'Vacation'");
    db->execute("UPDATE categories SET active = 0 WHERE name = 'Gas'");  // "Gasoline" is an alias
    const std::int64_t joint = account_id(*db, "Joint Checking");
    db->commit();

    // A blank name means no reference. It must not reach the step that creates missing records, or
    // a nameless category or account would appear.
    EXPECT_EQ(ledger::_reference_id(*db, "categories", "  "), std::nullopt);
    EXPECT_EQ(ledger::_reference_id(*db, "accounts", ""), std::nullopt);
    EXPECT_EQ(ledger::_reference_id(*db, "categories", "Vacation"), std::nullopt);
    EXPECT_EQ(ledger::_reference_id(*db, "categories", "Gasoline"), std::nullopt);
    EXPECT_EQ(ledger::_reference_id(*db, "categories", "restaurant"),
              category_id(*db, "Eating Out"));
    EXPECT_EQ(ledger::_reference_id(*db, "accounts", "JOINT checking"), joint);

    // An unknown name is created on the spot: the new category is active and its display_order
    // equals the highest in the table, which puts it at the end.
    const auto pets = ledger::_reference_id(*db, "categories", "Pets");
    ASSERT_TRUE(pets);
    EXPECT_EQ(db->scalar("SELECT active FROM categories WHERE id = :id", {{":id", *pets}}).as_int(),
              1);
    EXPECT_EQ(db->scalar("SELECT MAX(display_order) FROM categories").as_int(),
              db->scalar("SELECT display_order FROM categories WHERE id = :id", {{":id", *pets}})
                  .as_int());
    // A missing account is created too, active and of kind "other". Asking again as "savings" must
    // give the same id, because names are matched without regard to case and a second spelling
    // must not open a second account.
    const auto savings = ledger::_reference_id(*db, "accounts", "Savings");
    ASSERT_TRUE(savings);
    const auto account =
        db->query_one("SELECT * FROM accounts WHERE id = :id", {{":id", *savings}});
    EXPECT_EQ((*account)["kind"].as_text(), "other");
    EXPECT_EQ((*account)["active"].as_int(), 1);
    EXPECT_EQ(ledger::_reference_id(*db, "accounts", "savings"), savings);

    // The table argument is limited to known names. A real table such as transactions is refused
    // just like text that is no table name, and the refusal is an exception, not an empty result.
    EXPECT_THROW(ledger::_reference_id(*db, "transactions", "x"), std::invalid_argument);
    EXPECT_THROW(ledger::_reference_id(*db, "accounts; DROP TABLE accounts", "x"),
                 std::invalid_argument);
}

TEST(TransactionsEntry, AddingIntoAClosedMonthReopensIt) {
    TestProfile profile;
    auto db = profile.db();
    // A month counts as closed while it has a row here. The default entry is dated 2024-03-05, so
    // adding it must remove the row for 2024-03 and leave 2024-04 alone.
    db->execute("INSERT INTO month_reconciliations (month) VALUES ('2024-03'), ('2024-04')");
    db->commit();
    auto client = profile.client();
    client.get("/transactions");
    client.post("/transactions", entry_form());
    EXPECT_EQ(db->scalar("SELECT group_concat(month) FROM month_reconciliations").as_text(),
              "2024-04");
}
