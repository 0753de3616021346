// The category settings page: the name form and the claim order of the shared name namespace,
// renames that leave aliases behind, protected categories, the guarded order, archiving, and
// merges with everything they move and reopen.

#include "ledger/categories/category_admin.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "ledger/categories/categories.hpp"
#include "ledger/transactions/transactions_fixture.hpp"
#include "receipts/receipt_person_defaults.hpp"
#include "support/test_profile.hpp"

using namespace quorvanta;
using namespace quorvanta::testing_support;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

constexpr const char* PAGE = "/settings/categories";

// Every test gets its own profile. The database handle sets up and inspects rows directly, while
// the client sends the page's forms, so a test must commit its own writes before the next request.
class CategoryPage : public ::testing::Test {
protected:
    CategoryPage() : db_(profile_.db()), client_(profile_.client()) {
        // An archived category for the tests to use where a request must name an active one.
        db_->execute("INSERT INTO categories (name, active) VALUES ('Old Stuff', 0)");
        commit();
        client_.get(PAGE);
    }

    Db& db() { return *db_; }
    // The check makes this callable at any point, including after steps that left no transaction
    // open.
    void commit() {
        if (db_->in_transaction()) db_->commit();
    }
    // Looks up the name as it is now, so after a rename the new name has to be passed.
    std::int64_t id(const std::string& name) { return category_id(*db_, name); }
    // Computed anew on each call. A test that wants a stale value keeps an earlier result.
    std::string revision() { return ledger::category_order_revision(*db_); }
    std::int64_t count(const std::string& sql, const Params& params = {}) {
        return db_->scalar(sql, params).as_int();
    }
    // The tests read an empty result as no such alias.
    std::string alias_target(const std::string& alias) {
        return db_
            ->scalar(R"sql(
            SELECT c.name FROM category_aliases a JOIN categories c ON c.id = a.category_id
            WHERE a.alias_name = :alias)sql",
                     {{":alias", alias}})
            .as_text();
    }
    /// Posts and returns the one flash of the page the answer leads to.
    std::string post(const std::string& target, web::Fields fields) {
        return only_flash(client_.follow(client_.post(target, std::move(fields))));
    }
    // By default the form keeps the category active. Passing {} leaves the active field out, as an
    // unticked box does, and the page takes that as a request to archive.
    std::string rename(const std::string& from, const std::string& to,
                       web::Fields extra = {{"active", "yes"}}) {
        extra.emplace("name", to);
        return post(std::string(PAGE) + "/" + std::to_string(id(from)), extra);
    }
    // Both ids are looked up by name, but the confirmation is sent just as given, so tests can
    // vary its case and spacing.
    std::string merge(const std::string& source, const std::string& target,
                      const std::string& confirmation) {
        return post(std::string(PAGE) + "/" + std::to_string(id(source)) + "/merge",
                    {{"target_category_id", std::to_string(id(target))},
                     {"merge_confirmation", confirmation}});
    }
    // A plain insert that expects the setting to be absent, so a test that stores a second value
    // deletes the first one beforehand.
    void store_person_defaults(const std::string& value) {
        db_->execute(R"sql(
            INSERT INTO app_settings (key, value_text, updated_at)
            VALUES ('receipt_person_category_defaults', :value, '2020-01-01 00:00:00'))sql",
                     {{":value", value}});
        commit();
    }
    // Returns the raw stored text, so comparisons also catch a change in key order, spacing or
    // encoding.
    std::string person_defaults() {
        return db_
            ->scalar(
                "SELECT value_text FROM app_settings "
                "WHERE key = 'receipt_person_category_defaults'")
            .as_text();
    }

    // Members are built in declaration order, and the database handle and client both come from
    // the profile, so it has to stay first.
    TestProfile profile_;
    std::unique_ptr<Db> db_;
    TestClient client_;
};

}  // namespace

// The cases share one database and run in order. Blanks around a name are dropped and runs of
// white space inside become one blank, so a tab gives "Pet Food".
TEST_F(CategoryPage, NamesTakeTheNameFormAndTheClaimOrderAndRefusalsWriteNothing) {
    // One character over the limit; the case with 80 characters shows that the limit itself is
    // allowed.
    const std::string long_name(81, 'a');
    const std::pair<std::string, std::string> cases[] = {
        {"  Pet   Care ", "success: Category Pet Care added."},
        {"Pet\tFood", "success: Category Pet Food added."},
        {std::string(80, 'b'), "success: Category " + std::string(80, 'b') + " added."},
        {"   ", "error: Enter a category name."},
        {long_name, "error: Category names must be 80 characters or fewer."},
        {"Bad\x01Name", "error: Category names cannot contain control characters."},
        {"UNCATEGORIZED",
         "error: Uncategorized is reserved for activity that still needs a category."},
        {"eating out", "error: That category name is already in use."},
        {"restaurant",
         "error: restaurant is already an import alias for Eating Out. Choose another category "
         "name."},
    };
    for (const auto& [name, flash] : cases) {
        // Counted anew for each case, because earlier additions stay in the database.
        const auto categories = count("SELECT COUNT(*) FROM categories");
        const auto audits = count("SELECT COUNT(*) FROM audit_log");
        EXPECT_EQ(post(PAGE, {{"name", name}}), flash) << "name: " << name;
        // The expected message also decides the counts: a success adds one category and one audit
        // entry, a refusal adds neither.
        const bool added = flash.rfind("success", 0) == 0;
        EXPECT_EQ(count("SELECT COUNT(*) FROM categories"), categories + (added ? 1 : 0)) << name;
        EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log"), audits + (added ? 1 : 0)) << name;
    }
    // A new category goes to the end of the active order, and its audit names it.
    EXPECT_EQ(count("SELECT display_order FROM categories WHERE name = 'Pet Food'"),
              count("SELECT display_order FROM categories WHERE name = 'Pet Care'") + 10);
    // The oldest "created" entry belongs to the first case. It holds the cleaned name, not the
    // typed one with its extra blanks.
    EXPECT_EQ(db().scalar(R"sql(
                  SELECT after_json FROM audit_log
                  WHERE entity_type = 'category' AND action = 'created' ORDER BY id LIMIT 1)sql")
                  .as_text(),
              R"({"active": true, "name": "Pet Care"})");
}

TEST_F(CategoryPage, ARenameLeavesTheOldNameAsAnAliasThatRenamingBackTakesAway) {
    // The queue stores the category as text instead of an id, so a rename has to rewrite it. The
    // upper-case value shows that it is matched without regard to case.
    db().execute(R"sql(
        INSERT INTO reconciliation_queue (external_id, posted_date, merchant, amount_cents,
                                          category_name, source, score)
        VALUES ('csv:1', '2024-03-01', 'Shell', -4000, 'GAS', 'csv:bank.csv', 90))sql");
    // Only an object whose category names the renamed one may change. The bare string "gas", the
    // other entry, the extra fields and the non-ASCII name must come back exactly as stored.
    store_person_defaults(
        R"([{"person":"Zoë","category":"gas","share":1.5},"gas",{"category":"Rent"}])");
    const std::int64_t gas = id("Gas");

    EXPECT_EQ(rename("Gas", "Fuel"), "success: Category Fuel is active.");
    EXPECT_EQ(alias_target("gas"), "Fuel");
    EXPECT_EQ(db().scalar("SELECT category_name FROM reconciliation_queue").as_text(), "Fuel");
    EXPECT_EQ(person_defaults(),
              R"([{"person":"Zoë","category":"Fuel","share":1.5},"gas",{"category":"Rent"}])");
    // The old name still finds the same category through its alias, so an import that says "Gas"
    // does not create a second one.
    EXPECT_EQ(ledger::get_or_create_category(db(), "Gas"), gas);
    commit();

    // An alias blocks its name for a new category, yet the category that owns the alias may take
    // the name back in the next step.
    EXPECT_EQ(post(PAGE, {{"name", "gas"}}),
              "error: gas is already an import alias for Fuel. Choose another category name.");
    EXPECT_EQ(rename("Fuel", "Gas"), "success: Category Gas is active.");
    // Going back swaps the two names: the "Gas" alias goes, since it is the category's own name
    // again, and "Fuel" becomes the alias.
    EXPECT_EQ(alias_target("Gas"), "");
    EXPECT_EQ(alias_target("Fuel"), "Gas");
    // The id is the same through both renames, so rows that refer to it need no change.
    EXPECT_EQ(id("Gas"), gas);
}

TEST_F(CategoryPage, AnUnreadableReceiptPeopleListIsLeftAloneAndArchivingDropsItsEntries) {
    // This text is not valid JSON. The rename must still succeed and keep it byte for byte instead
    // of replacing it with an empty list.
    store_person_defaults("{not a list");
    EXPECT_EQ(rename("Gas", "Fuel"), "success: Category Fuel is active.");
    EXPECT_EQ(person_defaults(), "{not a list");

    // Clears the broken value, because the helper below only inserts.
    db().execute("DELETE FROM app_settings WHERE key = 'receipt_person_category_defaults'");
    store_person_defaults(R"([{"category":"fuel","person":"A"},{"category":"Rent","person":"B"}])");
    // The name stays the same and the active field is missing, so this archives. The entry "fuel"
    // is dropped although its case differs, and the entry for Rent remains.
    EXPECT_EQ(rename("Fuel", "Fuel", {}), "success: Category Fuel was archived.");
    EXPECT_EQ(person_defaults(), R"([{"category":"Rent","person":"B"}])");
    // Nothing left to change: the stored text and its time stay as they are.
    const std::string stamp = db().scalar(
                                      "SELECT updated_at FROM app_settings WHERE key = "
                                      "'receipt_person_category_defaults'")
                                  .as_text();
    // The second archiving finds no entry left to remove.
    EXPECT_EQ(rename("Fuel", "Fuel", {}), "success: Category Fuel was archived.");
    EXPECT_EQ(db().scalar("SELECT updated_at FROM app_settings "
                          "WHERE key = 'receipt_person_category_defaults'")
                  .as_text(),
              stamp);
}

TEST_F(CategoryPage, TheEditFormIsCheckedInItsOrder) {
    // The id of "Dates", used for the active commitment below.
    const std::int64_t dining = id("Dates");
    // Only an active commitment blocks archiving: "Dates" is refused because of its own, while
    // "Vacation" with a paused one can be archived.
    db().execute(R"sql(
        INSERT INTO recurring_commitments (name, category_id, status) VALUES
            ('Date night', :dates, 'active'), ('Paused plan', :vacation, 'paused'))sql",
                 {{":dates", dining}, {":vacation", id("Vacation")}});
    commit();
    struct Case {
        std::string category;
        web::Fields fields;
        std::string flash;
    };
    // Some forms contain two mistakes to show which check comes first: the blank name with a stale
    // revision reports the revision. The refused cases leave "Dates" as it was, so it can be used
    // again and again.
    const Case cases[] = {
        {"Dates",
         {{"name", "Dates"}, {"active", "yes"}, {"order_revision", "stale"}},
         "error: Category order changed in another page. Review the latest order and try again."},
        {"Dates",
         {{"name", ""}, {"active", "yes"}, {"order_revision", "stale"}},
         "error: Category order changed in another page. Review the latest order and try again."},
        {"Dates", {{"name", " "}, {"active", "yes"}}, "error: Enter a category name."},
        {"Dates",
         {{"name", "Dates"},
          {"active", "yes"},
          {"order_revision", "current"},
          {"display_order", "10001"}},
         "error: Category order must be between 0 and 10,000."},
        {"Groceries",
         {{"name", "Food"}, {"active", "yes"}},
         "error: Groceries has reporting behavior and cannot be renamed."},
        {"Income",
         {{"name", "Income"}},
         "error: Income has reporting behavior and cannot be archived."},
        {"Dates",
         {{"name", "Dates"}},
         "error: Move or pause active recurring commitments before archiving this category."},
        {"Dates",
         {{"name", "Gas"}, {"active", "yes"}},
         "error: That category name is already in use."},
        {"Groceries",
         {{"name", "groceries"}, {"active", "yes"}, {"essential", "yes"}},
         "success: Category groceries is active."},
        {"Vacation",
         {{"name", "Vacation"}, {"essential", "yes"}},
         "success: Category Vacation was archived."},
    };
    for (const auto& c : cases) {
        web::Fields fields = c.fields;
        // The table cannot know the revision in advance, so the word "current" stands for it and
        // is replaced just before the form is posted.
        if (auto at = fields.find("order_revision");
            at != fields.end() && at->second == "current") {
            at->second = revision();
        }
        // The whole row is read, so a refusal that still changed any column is caught, not only
        // one that changed the name.
        const auto before =
            db().query_one("SELECT * FROM categories WHERE id = :id", {{":id", id(c.category)}});
        EXPECT_EQ(post(std::string(PAGE) + "/" + std::to_string(id(c.category)), fields), c.flash)
            << c.category << " -> " << c.fields.begin()->second;
        if (c.flash.rfind("error", 0) == 0) {
            EXPECT_EQ(
                db().query_one("SELECT * FROM categories WHERE id = :id", {{":id", id(c.category)}})
                    ->values(),
                before->values())
                << c.flash;
        }
    }
    // Archived categories lose the essential flag; letter case alone is no rename.
    EXPECT_EQ(count("SELECT essential FROM categories WHERE name = 'Vacation'"), 0);
    // "Groceries" became "groceries" above, which is allowed even for a category that cannot be
    // renamed, and no alias was left behind.
    EXPECT_EQ(alias_target("Groceries"), "");
    EXPECT_EQ(client_.post(std::string(PAGE) + "/99999", {{"name", "X"}}).status, 404);
}

TEST_F(CategoryPage, AnArchivedCategoryLeavesEveryPicker) {
    EXPECT_EQ(rename("Vacation", "Vacation", {}), "success: Category Vacation was archived.");
    EXPECT_THAT(ledger::ordered_category_names(db()), Not(::testing::Contains("Vacation")));
    for (const auto& row : ledger::active_category_rows(db(), true)) {
        EXPECT_NE(row.text("name"), "Vacation");
    }
    // Asking for an archived name returns no id. It neither revives the category nor creates a
    // second one with that name, so callers have to handle the empty result.
    EXPECT_EQ(ledger::get_or_create_category(db(), "vacation"), std::nullopt);
    commit();
    // The check for "Utilities" below proves that the page has a picker at all; without it, a page
    // with no options would pass here.
    EXPECT_THAT(client_.get("/transactions").body, Not(HasSubstr("<option value=\"Vacation\">")));
    EXPECT_THAT(client_.get("/transactions").body, HasSubstr("<option value=\"Utilities\">"));
    // It stays on the settings page, where it can be made active again.
    EXPECT_THAT(client_.get(PAGE).body, HasSubstr(">Vacation</strong>"));
    // The same form with the active field set brings the category back.
    EXPECT_EQ(rename("Vacation", "Vacation"), "success: Category Vacation is active.");
}

TEST_F(CategoryPage, MovesNeedTheCurrentRevisionAndRenumberTheWholeOrder) {
    const std::string base = std::string(PAGE) + "/" + std::to_string(id("Clothes")) + "/move";
    // Neither an empty nor an unknown direction is guessed at. The revision sent is current, so
    // the direction alone causes the refusal.
    for (const char* direction : {"", "left"}) {
        const auto res =
            client_.post(base, {{"direction", direction}, {"order_revision", revision()}});
        EXPECT_EQ(res.status, 400) << direction;
        EXPECT_THAT(res.body, HasSubstr("Choose whether to move the category up or down."));
    }
    // A revision from before any visible change of this row is still stale.
    const std::string stale = revision();
    // Changes a row other than the one being moved, since the revision covers the whole order.
    db().execute("UPDATE categories SET display_order = display_order + 1 WHERE name = 'Vacation'");
    commit();
    EXPECT_EQ(post(base, {{"direction", "up"}, {"order_revision", stale}}),
              "error: Category order changed in another page. Review the latest order and try "
              "again.");
    // An empty revision is refused like a stale one, so leaving the field blank does not skip the
    // check.
    EXPECT_EQ(post(base, {{"direction", "up"}, {"order_revision", ""}}),
              "error: Category order changed in another page. Review the latest order and try "
              "again.");

    const std::vector<std::int64_t> before = ledger::active_category_ids(db());
    // The response is kept because its Location is checked as well: it leads back to the moved
    // category's place on the page.
    const auto res = client_.post(base, {{"direction", "up"}, {"order_revision", revision()}});
    EXPECT_EQ(res.header("Location"),
              "/settings/categories#category-" + std::to_string(id("Clothes")));
    EXPECT_EQ(only_flash(client_.follow(res)),
              "success: Category order updated across pickers and reports.");
    const std::vector<std::int64_t> after = ledger::active_category_ids(db());
    ASSERT_EQ(after.size(), before.size());
    // "Clothes" starts second, so moving it up exchanges the first two ids.
    EXPECT_EQ(after[0], before[1]);
    EXPECT_EQ(after[1], before[0]);
    // A move renumbers every active row, which also removes the uneven value made by the earlier
    // update.
    EXPECT_EQ(count("SELECT COUNT(*) FROM categories WHERE active = 1 AND display_order % 10 <> 0"),
              0);
    // Together with the check above, the largest value shows that numbering starts at ten: three
    // active categories would end at 30.
    EXPECT_EQ(count("SELECT MAX(display_order) FROM categories WHERE active = 1"),
              static_cast<std::int64_t>(10 * after.size()));

    // Built from the order after the move, so these are the present first and last categories.
    const std::string first = std::string(PAGE) + "/" + std::to_string(after.front()) + "/move";
    const std::string last = std::string(PAGE) + "/" + std::to_string(after.back()) + "/move";
    EXPECT_EQ(post(first, {{"direction", "up"}, {"order_revision", revision()}}),
              "error: That category is already at the end of the list.");
    EXPECT_EQ(post(last, {{"direction", "down"}, {"order_revision", revision()}}),
              "error: That category is already at the end of the list.");
    const std::string archived =
        std::string(PAGE) + "/" + std::to_string(id("Old Stuff")) + "/move";
    // An archived category has no place in the order, so it is answered as not found even with a
    // current revision.
    EXPECT_EQ(client_.post(archived, {{"direction", "up"}, {"order_revision", revision()}}).status,
              404);
}

// Each request passes the checks of the cases before it and fails at its own, which fixes their
// order: state of the source, choice of destination, protected source, protected destination,
// confirmation.
TEST_F(CategoryPage, AMergeRefusesItsBadCasesInOrder) {
    const std::pair<std::tuple<std::string, std::string, std::string>, std::string> cases[] = {
        {{"Old Stuff", "Gas", "Old Stuff"},
         "error: A merged or archived category cannot be merged again."},
        {{"Dates", "Dates", "Dates"}, "error: Choose a different active destination category."},
        {{"Dates", "Old Stuff", "Dates"}, "error: Choose a different active destination category."},
        {{"Income", "Gas", "Income"}, "error: Income has reporting behavior and cannot be merged."},
        {{"Dates", "Transfers", "Dates"},
         "error: Transfers has reporting behavior and cannot be a merge destination."},
        {{"Dates", "Gas", "dates"}, "error: Type Dates exactly to confirm this merge."},
    };
    // The confirmation must match the letter case of the source name, so "dates" is refused for
    // "Dates".
    for (const auto& [request, flash] : cases) {
        const auto& [source, target, confirmation] = request;
        EXPECT_EQ(merge(source, target, confirmation), flash) << source << " into " << target;
    }
    // None of the refusals may leave a category marked as merged.
    EXPECT_EQ(count("SELECT COUNT(*) FROM categories WHERE merged_into_id IS NOT NULL"), 0);
    EXPECT_EQ(client_.post(std::string(PAGE) + "/99999/merge", {}).status, 404);
}

TEST_F(CategoryPage, AMergeMovesEveryReferenceReopensItsMonthsAndLeavesAnAlias) {
    const std::int64_t dates = id("Dates");
    const std::int64_t eating_out = id("Eating Out");
    // Only the source is essential here, so the flag found on the destination at the end can come
    // only from the merge.
    db().execute("UPDATE categories SET essential = 1 WHERE id = :id", {{":id", dates}});
    const std::int64_t moved = seed(db(), {.posted_date = "2024-01-10", .category = "Dates"});
    // The transaction itself is in Groceries and only one of its splits is in Dates, so February
    // can reopen only through the split. The splits of -2000 and -3000 add up to its amount.
    const std::int64_t split =
        seed(db(), {.posted_date = "2024-02-10", .amount_cents = -5000, .category = "Groceries"});
    db().execute(R"sql(
        INSERT INTO transaction_splits (transaction_id, category_id, amount_cents) VALUES
            (:t, :dates, -2000), (:t, :groceries, -3000))sql",
                 {{":t", split}, {":dates", dates}, {":groceries", id("Groceries")}});
    // An unrelated transaction, so that March shows a closed month which has to stay closed.
    seed(db(), {.posted_date = "2024-03-10", .category = "Gas"});
    db().execute(R"sql(
        INSERT INTO receipts (file_path, file_sha256, original_filename)
        VALUES ('0123456789abcdef0123456789abcdef.png', 'ab', 'r.png'))sql");
    db().execute(R"sql(
        INSERT INTO receipt_items (receipt_id, raw_name, normalized_name, line_total_cents,
                                   category_id)
        VALUES (:receipt, 'WINE', 'wine', 1500, :dates))sql",
                 {{":receipt", db().last_insert_rowid()}, {":dates", dates}});
    db().execute("INSERT INTO recurring_commitments (name, category_id) VALUES ('Dinner', :d)",
                 {{":d", dates}});
    // An alias of this name may already exist, in which case it is pointed at Dates instead of
    // failing.
    db().execute(
        "INSERT INTO category_aliases (alias_name, category_id) VALUES ('Date', :d) "
        "ON CONFLICT (alias_name) DO UPDATE SET category_id = excluded.category_id",
        {{":d", dates}});
    // A queued row that names the category as text. The merge renames it, but it is not yet a
    // transaction, so May stays closed.
    db().execute(R"sql(
        INSERT INTO reconciliation_queue (external_id, posted_date, merchant, amount_cents,
                                          category_name, source, score)
        VALUES ('csv:2', '2024-05-01', 'Bistro', -4000, 'dates', 'csv:bank.csv', 90))sql");
    // All four months are closed first, so that the check at the end can tell which ones the merge
    // reopened.
    for (const char* month : {"2024-01", "2024-02", "2024-03", "2024-05"}) {
        db().execute("INSERT INTO month_reconciliations (month) VALUES (:m)", {{":m", month}});
    }
    store_person_defaults(R"([{"category":"Dates"}])");

    // Blanks around the confirmation are ignored, although its letter case is not.
    EXPECT_EQ(merge("Dates", "Eating Out", "  Dates "),
              "success: Merged Dates into Eating Out; existing references were moved.");
    EXPECT_EQ(count("SELECT category_id FROM transactions WHERE id = :id", {{":id", moved}}),
              eating_out);
    // Only the split from Dates moves; the Groceries half of the same transaction stays where it
    // was.
    EXPECT_EQ(count("SELECT COUNT(*) FROM transaction_splits WHERE category_id = :c",
                    {{":c", eating_out}}),
              1);
    EXPECT_EQ(count("SELECT category_id FROM receipt_items"), eating_out);
    EXPECT_EQ(count("SELECT category_id FROM recurring_commitments"), eating_out);
    EXPECT_EQ(alias_target("Dates"), "Eating Out");
    // Aliases the source already had follow it to the destination, so older imported names keep
    // working.
    EXPECT_EQ(alias_target("Date"), "Eating Out");
    EXPECT_EQ(db().scalar("SELECT category_name FROM reconciliation_queue").as_text(),
              "Eating Out");
    EXPECT_EQ(person_defaults(), R"([{"category":"Eating Out"}])");
    // The moved transaction's month and the split's month reopen; the others stay closed.
    std::vector<std::string> closed;
    for (const auto& row : db().query("SELECT month FROM month_reconciliations ORDER BY month")) {
        closed.push_back(row.text("month"));
    }
    EXPECT_THAT(closed, ElementsAre("2024-03", "2024-05"));
    // The source row is kept instead of deleted: it is archived, loses its essential flag and
    // records where it was merged.
    const auto source = db().query_one("SELECT * FROM categories WHERE id = :id", {{":id", dates}});
    EXPECT_EQ(source->integer("active"), 0);
    EXPECT_EQ(source->integer("essential"), 0);
    EXPECT_EQ(source->integer("merged_into_id"), eating_out);
    EXPECT_EQ(count("SELECT essential FROM categories WHERE id = :id", {{":id", eating_out}}), 1);
    // The audit counts what moved in each table. Transactions come to one because the split
    // transaction has Groceries as its own category and is counted only under the splits.
    EXPECT_EQ(db().scalar(R"sql(
                  SELECT after_json FROM audit_log WHERE action = 'merged')sql")
                  .as_text(),
              R"({"receipt_items": 1, "recurring_commitments": 1, "target_id": )" +
                  std::to_string(eating_out) +
                  R"(, "target_name": "Eating Out", "transaction_splits": 1, "transactions": 1})");
    // The merged name now resolves to the destination in any letter case, so later imports land
    // there without a new category.
    EXPECT_EQ(ledger::get_or_create_category(db(), "dates"), eating_out);
    commit();

    EXPECT_EQ(merge("Dates", "Gas", "Dates"),
              "error: A merged or archived category cannot be merged again.");
    // The row still exists and can be addressed, but an edit could revive a category whose
    // references have moved, so even a form that keeps the name is refused.
    EXPECT_EQ(
        rename("Dates", "Dates"),
        "error: A merged category is permanent and cannot be renamed, edited, or reactivated.");
}
