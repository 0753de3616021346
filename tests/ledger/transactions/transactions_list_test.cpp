// The transactions list through the page: filters, paging, totals and bulk categorisation.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ledger/transactions/transaction_list.hpp"
#include "ledger/transactions/transactions_fixture.hpp"
#include "support/test_profile.hpp"

using namespace quorvanta;
using namespace quorvanta::testing_support;
using ::testing::HasSubstr;

namespace {

/// Row ids in the order the page lists them.
std::vector<std::int64_t> listed_ids(const std::string& body) {
    // Matches the opening of a table row, so other markup that mentions a transaction id adds
    // nothing to the list. The pattern is static and therefore compiled once for all the calls.
    static const Regex row(R"re(<tr id="transaction-(\d+)")re");
    std::vector<std::int64_t> ids;
    for (const auto& m : row.find_all(body)) ids.push_back(std::stoll(m.str(1)));
    return ids;
}

// Turns a list into one string, so that a failed comparison prints both orders in full: {3, 1}
// gives "3,1" and an empty list gives "", the value the tables use for no rows.
std::string joined(const std::vector<std::int64_t>& ids) {
    std::string out;
    for (const auto id : ids) out += (out.empty() ? "" : ",") + std::to_string(id);
    return out;
}

/// Seeds `n` plain rows on consecutive days of 2024 (newest last) in one transaction.
void seed_many(Db& db, int n) {
    // Days stop at 28 so that the date exists in every month. Row 0 falls on 2024-01-01, row 28 on
    // 2024-02-01 and row 249 on 2024-09-26; from row 336 on the dates would start over at January.
    // Nothing is committed here, so the caller has to do it.
    for (int i = 0; i < n; ++i) {
        const int day = i % 28 + 1;
        const int month = i / 28 % 12 + 1;
        // Ten characters for the date and one for the terminating null.
        char date[11];
        std::snprintf(date, sizeof date, "2024-%02d-%02d", month, day);
        seed(db,
             {.posted_date = date, .merchant = "Row " + std::to_string(i), .amount_cents = -100});
    }
}

}  // namespace

TEST(TransactionsList, FiltersAreAppliedTogetherNewestFirst) {
    TestProfile profile;
    auto db = profile.db();
    // The rows are built to overlap: b and d share a date, so the later id d must come first, and
    // c matches "whole" through its notes while a matches through its merchant.
    const auto a = seed(*db, {.posted_date = "2024-03-02",
                              .merchant = "Whole Foods",
                              .category = "Groceries",
                              .account = "Joint Checking"});
    const auto b = seed(
        *db,
        {.posted_date = "2024-03-20", .merchant = "Shell", .category = "Gas", .account = "Card"});
    const auto c = seed(*db, {.posted_date = "2024-04-01",
                              .merchant = "Corner",
                              .account = "joint savings",
                              .notes = "Whole milk"});
    const auto d = seed(*db, {.posted_date = "2024-03-20",
                              .merchant = "ACME",
                              .raw_description = "POS ACME 100% JUICE"});
    // Shares merchant and category with a, so it would turn up under "whole" and Groceries if
    // duplicates were not held back. It is dated in February and a in March, which lets the last
    // case show that the month filter looks at the duplicate's own date.
    const auto e = seed(*db, {.posted_date = "2024-02-28",
                              .merchant = "Whole Foods",
                              .category = "Groceries",
                              .duplicate_of_id = a});
    db->commit();
    const auto ids = [](std::initializer_list<std::int64_t> list) {
        return joined(std::vector<std::int64_t>(list));
    };
    // The address is decoded before the search runs, so %25 arrives as a percent sign and "who%ds"
    // reaches from "Who" to "ds" in Whole Foods. Account names ignore case but must match as a
    // whole, which is why "Joint" finds nothing. Uncategorized is not a category to look up here:
    // it selects the rows that have none.
    const std::pair<std::string, std::string> cases[] = {
        {"/transactions", ids({c, d, b, a})},
        {"/transactions?q=whole", ids({c, a})},
        {"/transactions?q=%20%20WHOLE%20%20", ids({c, a})},
        {"/transactions?q=acme", ids({d})},
        {"/transactions?q=who%25ds", ids({a})},  // "%" matches any run
        {"/transactions?q=sh_ll", ids({b})},     // "_" matches one character
        {"/transactions?month=2024-03", ids({d, b, a})},
        {"/transactions?month=2024-3", ids({c, d, b, a})},  // not YYYY-MM: not applied
        {"/transactions?month=march", ids({c, d, b, a})},
        {"/transactions?category=Groceries", ids({a})},
        {"/transactions?category=groceries", ""},  // the exact name
        {"/transactions?category=Uncategorized", ids({c, d})},
        {"/transactions?account=JOINT%20CHECKING", ids({a})},
        {"/transactions?account=Joint", ""},
        {"/transactions?q=whole&month=2024-03", ids({a})},
        {"/transactions?view=duplicates", ids({e})},
        {"/transactions?view=duplicates&month=2024-03", ""},
    };
    auto client = profile.client();
    for (const auto& [url, expected] : cases) {
        const auto page = client.get(url);
        // Stops at the first page that fails to load, as its list of ids would say nothing about
        // the filter.
        ASSERT_EQ(page.status, 200) << "url: " << url;
        EXPECT_EQ(joined(listed_ids(page.body)), expected) << "url: " << url;
    }
}

TEST(TransactionsList, TotalsCountTheFilteredRowsAndTheWholeLedger) {
    TestProfile profile;
    auto db = profile.db();
    // March holds -1250 and 200075, which add up to 198825 cents, shown as $1,988.25. The
    // duplicate of -5000 is dated in March as well and would pull the sum down to $1,938.25 if it
    // counted. The April row is outside the filter but belongs to the three counted in the whole
    // ledger.
    const auto a = seed(*db, {.posted_date = "2024-03-02", .amount_cents = -1250});
    seed(*db, {.posted_date = "2024-03-03", .amount_cents = 200075});
    seed(*db, {.posted_date = "2024-04-03", .amount_cents = -99});
    seed(*db, {.posted_date = "2024-03-04", .amount_cents = -5000, .duplicate_of_id = a});
    db->commit();
    auto client = profile.client();
    const auto page = client.get("/transactions?month=2024-03");
    EXPECT_THAT(page.body, HasSubstr("<strong>2</strong> matching"));
    EXPECT_THAT(page.body, HasSubstr("$1,988.25"));
    EXPECT_THAT(page.body, HasSubstr("3 counted in the ledger"));
    EXPECT_THAT(page.body, HasSubstr(">1 linked duplicate<"));
    // The export link has to carry the filter of the page, so that the file holds the rows the
    // user is looking at.
    EXPECT_THAT(page.body, HasSubstr("href=\"/transactions/export.csv?month=2024-03\""));
}

TEST(TransactionsList, TotalsPastSixtyFourBitsAreShownExactly) {
    TestProfile profile;
    auto client = profile.client();
    client.get("/transactions");
    // The first amount is 9223372036854775807 cents, the largest signed 64-bit value, so adding
    // 100 cents no longer fits. SQLite's SUM over integers fails on such an overflow, and a
    // floating-point sum would lose the last digits.
    for (const char* amount : {"92233720368547758.07", "1.00"}) {
        const auto res = client.post("/transactions", {{"merchant", "Employer"},
                                                       {"posted_date", "2024-03-05"},
                                                       {"amount", amount},
                                                       {"direction", "income"}});
        ASSERT_EQ(res.status, 302) << "input: " << amount;
    }
    // Asks for the unfiltered and the filtered page, since both have to show the exact sum. The
    // figure ending in 759.07 is the total of the two rows; the one ending in 758.07 is the larger
    // row's own amount.
    for (const char* url : {"/transactions", "/transactions?month=2024-03"}) {
        const auto page = client.get(url);
        ASSERT_EQ(page.status, 200) << "url: " << url;
        EXPECT_THAT(page.body, HasSubstr("<strong>2</strong> matching")) << "url: " << url;
        EXPECT_THAT(page.body, HasSubstr("$92,233,720,368,547,759.07")) << "url: " << url;
        EXPECT_THAT(page.body, HasSubstr("$92,233,720,368,547,758.07")) << "url: " << url;
    }
}

TEST(TransactionsList, PagesAreClampedAndCarryTheFilters) {
    TestProfile profile;
    auto db = profile.db();
    // At 100 rows to a page, 250 rows make two full pages and a last one of 50.
    seed_many(*db, 250);
    db->commit();
    struct Case {
        const char* url;
        std::size_t rows;
        const char* summary;
        const char* previous;  // "" when absent
        const char* next;
    };
    // A page below 1 or not a number becomes page 1, and one past the end becomes the last page,
    // even with more digits than an integer can hold. Filters apply before the clamping: January
    // has 28 rows, so page 2 of it turns into page 1 of 1. "Row 1" matches 1, 10 to 19 and 100 to
    // 199, which is 111 rows and leaves 11 for page 2. An empty result still counts as one page.
    const Case cases[] = {
        {"/transactions", 100, "Rows 1–100 of 250 · page 1 of 3", "", "/transactions?page=2"},
        {"/transactions?page=0", 100, "Rows 1–100 of 250 · page 1 of 3", "",
         "/transactions?page=2"},
        {"/transactions?page=abc", 100, "Rows 1–100 of 250 · page 1 of 3", "",
         "/transactions?page=2"},
        {"/transactions?page=2", 100, "Rows 101–200 of 250 · page 2 of 3", "/transactions?page=1",
         "/transactions?page=3"},
        {"/transactions?page=3", 50, "Rows 201–250 of 250 · page 3 of 3", "/transactions?page=2",
         ""},
        {"/transactions?page=99", 50, "Rows 201–250 of 250 · page 3 of 3", "/transactions?page=2",
         ""},
        {"/transactions?page=123456789012345678901234", 50, "Rows 201–250 of 250 · page 3 of 3",
         "/transactions?page=2", ""},
        {"/transactions?page=-5", 100, "Rows 1–100 of 250 · page 1 of 3", "",
         "/transactions?page=2"},
        {"/transactions?page=2&q=row&month=2024-01", 28, "Rows 1–28 of 28 · page 1 of 1", "", ""},
        {"/transactions?q=Row%201&page=2", 11, "Rows 101–111 of 111 · page 2 of 2",
         "/transactions?page=1&amp;q=Row%201", ""},
        {"/transactions?q=nothing", 0, "Rows 0–0 of 0 · page 1 of 1", "", ""},
    };
    auto client = profile.client();
    for (const auto& c : cases) {
        const auto page = client.get(c.url);
        const auto ids = listed_ids(page.body);
        if (c.rows > 0) {
            EXPECT_EQ(ids.size(), c.rows) << "url: " << c.url;
        }
        EXPECT_THAT(page.body, HasSubstr(c.summary)) << "url: " << c.url;
        // Returns the address as it is written in the HTML, or an empty string when the link is
        // absent. It is not unescaped, which is why the expected link in the table contains &amp;
        // between its parameters.
        const auto link = [&](const char* rel) {
            static const Regex prev(R"re(href="([^"]*)" rel="prev")re");
            static const Regex next(R"re(href="([^"]*)" rel="next")re");
            const auto m = (std::string(rel) == "prev" ? prev : next).search(page.body);
            return m ? m->str(1) : std::string();
        };
        EXPECT_EQ(link("prev"), c.previous) << "url: " << c.url;
        EXPECT_EQ(link("next"), c.next) << "url: " << c.url;
    }
    // Pages follow on without gaps or repeats, in list order.
    std::vector<std::int64_t> all;
    for (int p = 1; p <= 3; ++p) {
        const auto ids = listed_ids(client.get("/transactions?page=" + std::to_string(p)).body);
        all.insert(all.end(), ids.begin(), ids.end());
    }
    // The same order the list uses, newest date first and then the higher id, read straight from
    // the table as the reference.
    const auto expected =
        db->query("SELECT id FROM transactions ORDER BY posted_date DESC, id DESC");
    // The loop below indexes both lists with one counter, so unequal lengths have to end the test
    // first.
    ASSERT_EQ(all.size(), expected.size());
    for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i], expected[i][0].as_int()) << i;
}

TEST(TransactionsBulk, CategorizesEligibleRowsOnceEachAndAuditsThem) {
    TestProfile profile;
    auto db = profile.db();
    const auto first = seed(*db, {});
    // A refund is positive and has a reporting kind of its own, yet it is eligible: the page
    // counts both rows as open to bulk categorization.
    const auto second = seed(*db, {.amount_cents = 500, .reporting_kind = "refund"});
    db->commit();
    auto client = profile.client();
    const auto page = client.get("/transactions");
    EXPECT_THAT(page.body, HasSubstr("2 on this page can be categorized in bulk."));
    const std::string groceries = std::to_string(category_id(*db, "Groceries"));

    // The same id is sent twice and must be handled once, so the flash speaks of 1 transaction, in
    // the singular.
    auto res =
        client.post("/transactions/bulk-categorize", {{"transaction_id", std::to_string(first)},
                                                      {"transaction_id", std::to_string(first)},
                                                      {"category_id", groceries},
                                                      {"return_to", "/transactions?page=1"}});
    EXPECT_EQ(res.header("Location"), "/transactions?page=1");
    EXPECT_EQ(only_flash(client.follow(res)), "success: Categorized 1 transaction.");
    // Makes the first row uncategorized again, as a row that has a category would cause the next
    // batch to be refused. Emptying the audit log drops the entry of the first batch, so the count
    // of 2 below belongs to the second batch alone.
    db->execute("UPDATE transactions SET category_id = NULL");
    db->execute("DELETE FROM audit_log");
    db->commit();
    // The ids are sent with the higher one first, so that the ascending order of the audit entries
    // cannot come from the order of the form.
    res = client.post("/transactions/bulk-categorize", {{"transaction_id", std::to_string(second)},
                                                        {"transaction_id", std::to_string(first)},
                                                        {"category_id", groceries}});
    EXPECT_EQ(only_flash(client.follow(res)), "success: Categorized 2 transactions.");

    const auto audits = db->query(
        "SELECT entity_id, before_json, after_json, details FROM audit_log "
        "WHERE action = 'bulk_categorized' ORDER BY id");
    ASSERT_EQ(audits.size(), 2u);
    EXPECT_EQ(audits[0]["entity_id"].as_text(), std::to_string(first));  // ascending ids
    EXPECT_EQ(audits[0]["details"].as_text(), "Category set to Groceries");
    // The before state has no category because of the reset above, and the after state holds the
    // numeric id, not the name that appears in the details.
    EXPECT_TRUE(nlohmann::json::parse(audits[0]["before_json"].as_text())["category_id"].is_null());
    EXPECT_EQ(nlohmann::json::parse(audits[0]["after_json"].as_text())["category_id"],
              category_id(*db, "Groceries"));
    // Bulk choices do not become curated history.
    EXPECT_EQ(db->scalar("SELECT COUNT(*) FROM reconciliation_events").as_int(), 0);
}

TEST(TransactionsBulk, RefusesTheWholeBatchWhenAnythingIsOff) {
    TestProfile profile;
    auto db = profile.db();
    // Of these rows only the first is eligible; the others are each ruled out for one reason,
    // which the variable names. Sending the eligible row along with a bad one shows that a batch
    // is refused as a whole and not applied in part.
    const auto open = seed(*db, {});
    const auto categorized = seed(*db, {.category = "Gas"});
    const auto duplicate = seed(*db, {.duplicate_of_id = open});
    const auto excluded = seed(*db, {.excluded_from_reports = 1});
    const auto transfer = seed(*db, {.reporting_kind = "transfer"});
    const auto loan = seed(*db, {.amount_cents = 100, .reporting_kind = "loan"});
    db->execute("UPDATE categories SET active = 0 WHERE name = 'Vacation'");
    db->commit();
    const std::string groceries = std::to_string(category_id(*db, "Groceries"));
    const std::string transfers = std::to_string(category_id(*db, "Transfers"));
    const std::string vacation = std::to_string(category_id(*db, "Vacation"));
    const std::string INELIGIBLE =
        "error: One of the selected transactions changed or is not eligible for bulk "
        "categorization.";
    const std::string CATEGORY = "error: Choose an active spending or income category.";

    // Repeated names are kept side by side in the fields, so this form really carries 201 ids, one
    // above the limit. The ids start at 1001, beyond the six seeded rows, so no entry can match by
    // chance.
    web::Fields too_many = {{"category_id", groceries}};
    for (int i = 1; i <= 201; ++i) too_many.emplace("transaction_id", std::to_string(1000 + i));
    web::Fields exactly_200 = {{"category_id", groceries}};
    for (int i = 1; i <= 200; ++i) exactly_200.emplace("transaction_id", std::to_string(1000 + i));

    // Builds a form with one category and a transaction_id field for each given id.
    const auto with = [&](std::vector<std::int64_t> ids, const std::string& category) {
        web::Fields fields = {{"category_id", category}};
        for (const auto id : ids) fields.emplace("transaction_id", std::to_string(id));
        return fields;
    };
    // The forms of 201 and 200 ids both name rows that do not exist but get different sentences,
    // which shows that the size is checked before the rows are looked up. A transfer category, an
    // inactive one, an unknown id and text that is no number share one sentence. An id that is not
    // a number refuses the batch too and is not skipped.
    const std::pair<std::string, web::Fields> cases[] = {
        {"error: Select at least one uncategorized transaction.", {{"category_id", groceries}}},
        {"error: Categorize at most 200 transactions at a time.", too_many},
        {INELIGIBLE, exactly_200},  // 200 is allowed; those rows just do not exist
        {CATEGORY, with({open}, transfers)},
        {CATEGORY, with({open}, vacation)},
        {CATEGORY, with({open}, "999")},
        {CATEGORY, with({open}, "abc")},
        {INELIGIBLE, with({open, categorized}, groceries)},
        {INELIGIBLE, with({open, duplicate}, groceries)},
        {INELIGIBLE, with({open, excluded}, groceries)},
        {INELIGIBLE, with({open, transfer}, groceries)},
        {INELIGIBLE, with({open, loan}, groceries)},
        {INELIGIBLE,
         {{"transaction_id", std::to_string(open)},
          {"transaction_id", "x"},
          {"category_id", groceries}}},
    };
    auto client = profile.client();
    client.get("/transactions");
    for (const auto& [flash, fields] : cases) {
        std::string input;
        for (const auto& [k, v] : fields) input += k + "=" + v + " ";
        // The form with 201 ids takes 20 characters for each of them, over 4000 in all, so the
        // message is cut to its start.
        if (input.size() > 120) input = input.substr(0, 120) + "...";
        EXPECT_EQ(only_flash(client.follow(client.post("/transactions/bulk-categorize", fields))),
                  flash)
            << "input: " << input;
    }
    // The eligible row took part in ten of the refused batches, so its empty category and the
    // missing audit entries show that none of them left a partial change.
    EXPECT_TRUE(db->scalar("SELECT category_id FROM transactions WHERE id = :id", {{":id", open}})
                    .is_null());
    EXPECT_EQ(db->scalar(NOT_STARTUP_AUDIT_ROWS).as_int(), 0);
}

TEST(TransactionsList, EachEditFormStartsFromTheRowAsStored) {
    TestProfile profile;
    auto db = profile.db();
    // The values are chosen for what a form can get wrong: quotes of both kinds that would end an
    // attribute early, markup in the notes, and choices that differ from the defaults, so that a
    // form which ignored the row would not match.
    const auto id = seed(*db, {.merchant = "Tom's \"Deli\"",
                               .amount_cents = 123456,
                               .category = "Refunds",
                               .account = "Card",
                               .notes = "<b>back</b>",
                               .status = "pending",
                               .reporting_kind = "refund"});
    // Set by a separate update because the seeding helper has no field for this column.
    db->execute("UPDATE transactions SET retirement_excluded = 1");
    db->commit();
    const auto body = profile.client().get("/transactions").body;
    const std::string n = std::to_string(id);
    // The amount appears as a plain positive 1234.56, without currency sign or thousands
    // separator, and its sign is carried by the selected "Money in". The ids in the first two
    // pieces tie them to this row; the others can do without, as the ledger holds no second row.
    const std::string expected[] = {
        "id=\"merchant-" + n + "\" name=\"merchant\" value=\"Tom&apos;s &quot;Deli&quot;\"",
        "id=\"amount-" + n + "\" name=\"amount\" inputmode=\"decimal\" value=\"1234.56\"",
        "<option value=\"income\" selected>Money in</option>",
        "<option value=\"pending\" selected>Pending</option>",
        "<option value=\"refund\" selected>Refund</option>",
        "name=\"category\" list=\"tx-category-names\" value=\"Refunds\"",
        "name=\"account\" list=\"tx-account-names\" value=\"Card\"",
        "name=\"notes\" value=\"&lt;b&gt;back&lt;/b&gt;\"",
        "name=\"retirement_excluded\" value=\"yes\" checked",
    };
    for (const auto& piece : expected) EXPECT_THAT(body, HasSubstr(piece)) << "expected: " << piece;
    // The escaped form being present does not rule out a raw copy elsewhere on the page, so the
    // unescaped notes must be absent from the whole body.
    EXPECT_THAT(body, ::testing::Not(HasSubstr("<b>back</b>")));
}

TEST(TransactionsList, DeepPagesReadFromTheOldestEndListTheSameRows) {
    TestProfile profile;
    auto db = profile.db();
    // Days shared by several rows, so that the id decides the order within a day; a soft
    // duplicate and rows outside the category, which no page of it may list. Most rows are
    // groceries, so the category's pages walk the posted-date index.
    std::int64_t first = 0;
    for (int i = 0; i < 23; ++i) {
        char date[11];
        // Three rows share a day: rows 0 to 2 fall on 1 May, and rows 21 and 22 are alone on 8
        // May.
        std::snprintf(date, sizeof date, "2024-05-%02d", i / 3 + 1);
        const auto id =
            seed(*db, {.posted_date = date,
                       .merchant = "Row " + std::to_string(i),
                       .category = i % 8 == 7   ? std::optional<std::string>("Gas")
                                   : i % 8 == 3 ? std::nullopt
                                                : std::optional<std::string>("Groceries")});
        if (i == 0) first = id;
    }
    // Dated in the middle of the range and in the category under test, so listing it by mistake
    // would shift the rows after it and change the later pages.
    seed(*db, {.posted_date = "2024-05-04",
               .merchant = "Copy",
               .category = "Groceries",
               .duplicate_of_id = first});
    db->commit();
    // Keeps the order of the rows, so the comparison below covers the order within a day as well
    // as which rows are listed.
    const auto ids = [](const std::vector<Row>& rows) {
        std::vector<std::int64_t> out;
        for (const auto& row : rows) out.push_back(row.integer("id"));
        return out;
    };
    const ledger::TransactionFilters all;
    ledger::TransactionFilters groceries;
    groceries.category = "Groceries";
    // The counts are pinned before the paging starts, since the chosen offsets have their meaning
    // only against these totals: 23 without the copy, and 18 for the category.
    ASSERT_EQ(ledger::filtered_transaction_totals(*db, all).count, 23);
    ledger::TransactionFilters uncategorized;
    uncategorized.category = "Uncategorized";
    ASSERT_EQ(ledger::filtered_transaction_totals(*db, groceries).count, 18);
    // Limit and offset. Against 23 rows, {5, 20} leaves a short page of 3, {5, 22} the single
    // oldest row, {100, 0} asks for more than there is, {5, 23} starts exactly at the end and {5,
    // 30} lies past it. For the 18 groceries {5, 15} is the short last page, and for the 3
    // uncategorized rows most of the offsets lie beyond the end.
    const std::pair<std::int64_t, std::int64_t> pages[] = {
        {5, 0}, {5, 10}, {5, 15}, {5, 20}, {5, 22}, {7, 21}, {100, 0}, {5, 23}, {5, 30}};
    for (const auto& filters : {all, groceries, uncategorized}) {
        const std::int64_t total = ledger::filtered_transaction_totals(*db, filters).count;
        for (const auto& [limit, offset] : pages) {
            // Both calls ask for the same page, but just the first is given the total. The second
            // serves as the reference, so whatever way the total opens to reach a page, the rows
            // and their order must not change. Past the end both have to be empty.
            EXPECT_EQ(
                joined(ids(ledger::list_transactions(*db, filters, limit, offset, total))),
                joined(ids(ledger::list_transactions(*db, filters, std::optional(limit), offset))))
                << filters.category << " limit " << limit << " offset " << offset;
        }
    }
}
