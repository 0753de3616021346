/*
 * Runs the catalogue's lookup, rename, merge, undo and duplicate-suggestion functions on a test
 * profile's database and checks the rows they leave. Most tests turn a raw receipt name into a
 * product id, change the catalogue, then read the alias table back to see which product the name
 * now leads to. Merges are identified by the id of their own row, which is what an undo takes.
 * Refused operations are compared by the sentence of the error they throw. The last test drives
 * merge and undo through the web forms, after committing its products and closing its own handle.
 */
#include "receipts/products/products.hpp"

#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "support/test_profile.hpp"

namespace quorvanta::receipts {
namespace {

class Products : public ::testing::Test {
protected:
    // Declared before db because members are built in order and destroyed in reverse: db comes
    // from this profile and goes away before it does.
    TestProfile profile;
    std::unique_ptr<Db> db = profile.db();

    std::int64_t product(const std::string& raw) { return get_or_create_product(*db, raw).first; }
    std::optional<std::int64_t> alias_owner(const std::string& alias) {
        return db
            ->scalar("SELECT product_id FROM product_aliases WHERE alias_name = :a",
                     {{":a", alias}})
            .opt_int();
    }
    // The tests meet three sources: "receipt" for a raw name that was looked up, "manual" for an
    // alias entered in an edit, and "catalog rename" for a former name.
    std::string alias_source(const std::string& alias) {
        return db
            ->scalar("SELECT source FROM product_aliases WHERE alias_name = :a", {{":a", alias}})
            .as_text();
    }
    std::int64_t merge(std::int64_t source, std::int64_t target) {
        merge_products(*db, source, target);
        // The merge's own row: the last insert may be one of the audit rows it writes.
        return db->scalar("SELECT MAX(id) FROM product_merges").as_int();
    }
    // Gives an empty string when f succeeds, so a missing refusal fails the comparison. Other
    // exception types pass through and fail the test.
    std::string refusal(const std::function<void()>& f) {
        try {
            f();
        } catch (const ValidationError& e) {
            return e.what();
        }
        return "";
    }
};

TEST_F(Products, NewLinesFollowMergesByAliasAndByName) {
    const auto milk = product("Oat Milk 64 oz");
    const auto beverage = product("Oat Beverage");
    merge(milk, beverage);
    // The raw name was an alias of the merged-away product; merges move aliases.
    EXPECT_EQ(product("Oat Milk 64 oz"), beverage);
    // A new raw name normalising to the merged product's name follows the merge chain.
    const std::string canonical =
        db->scalar("SELECT canonical_name FROM products WHERE id = :id", {{":id", milk}}).as_text();
    // The "!" makes a name that no alias holds yet, so the lookup has to go by the normalised
    // name. The outer blanks are dropped before the alias is stored, as the second check below
    // shows.
    const auto [id, name] = get_or_create_product(*db, "  " + canonical + "!  ");
    EXPECT_EQ(id, beverage);
    EXPECT_EQ(alias_owner(canonical + "!"), beverage);
    // The merged-away product keeps its row, and the new spelling has not created a third.
    EXPECT_EQ(db->scalar("SELECT COUNT(*) FROM products").as_int(), 2);
}

TEST_F(Products, NewProductTakesTheExplicitSizeAsDefaultOnlyWhenNew) {
    // Sizes are kept in thousandths of the unit, so 2 lb is 2000.
    const auto first = get_or_create_product(*db, "Rice 2 lb", 2000, "lb").first;
    const auto row = db->query_one("SELECT * FROM products WHERE id = :id", {{":id", first}});
    EXPECT_EQ(row->integer("default_size_value_milli"), 2000);
    EXPECT_EQ(row->text("default_size_unit"), "lb");
    // Case and size do not count in the match, so this finds the first product and its 5000 is
    // discarded.
    EXPECT_EQ(get_or_create_product(*db, "RICE 5 LB", 5000, "lb").first, first);
    EXPECT_EQ(
        db->scalar("SELECT default_size_value_milli FROM products WHERE id = :id", {{":id", first}})
            .as_int(),
        2000);
}

TEST_F(Products, DuplicateSuggestions) {
    const auto oats = product("Rolled Oats");
    const auto oats_pack = product("Rolled Oats Fresh Pack");
    // Inserted directly so that both spellings exist as separate rows, whatever a lookup would
    // make of them.
    db->execute(
        "INSERT INTO products (canonical_name) VALUES ('peanut butter'), ('peanut-butter.')");
    product("Sourdough Bread");
    const auto suggestions = product_duplicate_suggestions(*db);
    ASSERT_EQ(suggestions.size(), 2u);
    // The peanut butter pair comes first with the full score, as its names differ only in
    // punctuation.
    EXPECT_EQ(suggestions[0].score, 100);
    EXPECT_EQ(suggestions[0].reason, "The normalized names have high token and spelling overlap.");
    // The name with the extra words is the source and the plain one the target, the same direction
    // that merge_products takes.
    EXPECT_EQ(suggestions[1].source_id, oats_pack);
    EXPECT_EQ(suggestions[1].target_id, oats);
    EXPECT_EQ(suggestions[1].reason,
              "One name differs only by a generic package or preparation word.");
}

TEST_F(Products, RenameKeepsTheFormerNameAsAliasUnlessOnlyCaseChanged) {
    const auto milk = product("Oat Milk");
    // Gives the name capitals, so that the next update changes nothing but case.
    db->execute("UPDATE products SET canonical_name = 'Oat Milk' WHERE id = :id", {{":id", milk}});
    update_product(*db, milk, {"oat milk", "", "", "", "yes", ""});
    EXPECT_EQ(alias_owner("Oat Milk"), milk);
    EXPECT_EQ(alias_source("Oat Milk"), "receipt");
    // "1.5" is stored as 1500 thousandths and " L " is trimmed and lowered to "l". The last field
    // adds an alias.
    update_product(*db, milk, {"Oat Beverage", "Oatly", "1.5", " L ", "yes", "Oat Drink"});
    EXPECT_EQ(alias_source("oat milk"), "receipt");  // the alias compares without case
    const auto row = db->query_one("SELECT * FROM products WHERE id = :id", {{":id", milk}});
    EXPECT_EQ(row->integer("default_size_value_milli"), 1500);
    EXPECT_EQ(row->text("default_size_unit"), "l");
    EXPECT_EQ(alias_source("Oat Drink"), "manual");
    product("Soy Milk");
    EXPECT_EQ(refusal([&] {
                  update_product(*db, milk, {"Oat Beverage", "", "", "", "yes", "Soy Milk"});
              }),
              "That alias belongs to another product. Merge the products instead of silently "
              "moving its future observations.");
    EXPECT_EQ(refusal([&] {
                  update_product(*db, milk, {" ", "", "", "", "yes", ""});
              }),
              "Canonical product name is required.");
}

TEST_F(Products, RenameRecordsTheFormerNameWithCatalogRenameSource) {
    // Inserted directly because a lookup would already have recorded the name as a "receipt"
    // alias, and the rename would then keep that source.
    db->execute("INSERT INTO products (canonical_name) VALUES ('Oat Milk')");
    const auto milk = db->last_insert_rowid();
    update_product(*db, milk, {"Oat Beverage", "", "", "", "yes", ""});
    EXPECT_EQ(alias_owner("Oat Milk"), milk);
    EXPECT_EQ(alias_source("Oat Milk"), "catalog rename");
}

TEST_F(Products, MergesAreUndoneInReverseOrderOnly) {
    const auto a = product("Apple");
    const auto b = product("Banana");
    const auto c = product("Cherry");
    db->execute(R"sql(INSERT INTO receipts (file_path, file_sha256, original_filename)
                      VALUES ('f.png', 'x', 'f.png'))sql");
    const auto receipt = db->last_insert_rowid();
    // A receipt line on the first product shows whether merges carry lines along and undo brings
    // them back.
    db->execute(R"sql(INSERT INTO receipt_items (receipt_id, raw_name, normalized_name, product_id,
                      line_total_cents) VALUES (:r, 'Apple', 'apple', :p, 100))sql",
                {{":r", receipt}, {":p", a}});
    const auto item = db->last_insert_rowid();
    const auto ab = merge(a, b);
    const auto bc = merge(b, c);
    EXPECT_EQ(
        db->scalar("SELECT product_id FROM receipt_items WHERE id = :id", {{":id", item}}).as_int(),
        c);
    // The target of the first merge has itself been merged away since, which locks that merge
    // until the later one is undone.
    EXPECT_EQ(refusal([&] { undo_product_merge(*db, ab); }),
              "Undo the target product's later merge first.");
    EXPECT_EQ(refusal([&] { merge_products(*db, a, c); }),
              "Both products must be active catalog entries.");
    EXPECT_EQ(refusal([&] { merge_products(*db, c, c); }), "Choose two different products.");
    undo_product_merge(*db, bc);
    undo_product_merge(*db, ab);
    EXPECT_EQ(refusal([&] { undo_product_merge(*db, ab); }), "That merge is no longer reversible.");
    const auto line = db->query_one("SELECT * FROM receipt_items WHERE id = :id", {{":id", item}});
    EXPECT_EQ(line->integer("product_id"), a);
    EXPECT_EQ(line->text("normalized_name"), "apple");
    EXPECT_EQ(alias_owner("Apple"), a);
    EXPECT_EQ(db->scalar("SELECT SUM(active) FROM products").as_int(), 3);
}

TEST(ProductsPage, MergeAndUndoThroughTheForms) {
    TestProfile profile;
    {
        auto db = profile.db();
        // The forms below use fixed ids: "Apple" must become product 1 and "Apples" product 2.
        get_or_create_product(*db, "Apple");
        get_or_create_product(*db, "Apples");
        db->commit();
    }
    TestClient client = profile.client();
    // A target that is not a number must not break the page, and the valid source is still
    // preselected.
    auto page = client.get("/products?source=2&target=x");
    ASSERT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("<option value=\"2\" selected>"), std::string::npos);
    auto merged = client.follow(
        client.post("/products/merge", {{"source_product_id", "2"}, {"target_product_id", "1"}}));
    EXPECT_NE(merged.body.find("Merged apples into apple."), std::string::npos);
    auto undone = client.follow(client.post("/products/merges/1/undo"));
    EXPECT_NE(undone.body.find("Product merge undone."), std::string::npos);
    EXPECT_EQ(client.post("/products/99", {{"canonical_name", "x"}}).status, 404);
}

}  // namespace
}  // namespace quorvanta::receipts
