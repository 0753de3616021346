/*
 * Checks how receipt lines become comparable prices, from plain unit arithmetic and store naming
 * up to the price history, its curation and the web pages over a test profile. The database tests
 * seed a receipt, usually tied to a payment, and then add lines written as dollar text; results
 * are compared in whole millicents per unit. Whether a line counts depends on its own unit and
 * status and also on the payment behind it, so several tests change the payment and read the
 * results again. One test compares the complete output with a stored JSON file.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <tuple>

#include "core/errors.hpp"
#include "receipts/price_eligibility.hpp"
#include "receipts/prices/price_curation.hpp"
#include "receipts/prices/price_history.hpp"
#include "receipts/prices/store_names.hpp"
#include "receipts/prices/unit_prices.hpp"
#include "receipts/receipt_item_writer.hpp"
#include "receipts/receipt_records.hpp"
#include "receipts_fixture.hpp"
#include "shell/filters.hpp"
#include "support/test_profile.hpp"

namespace quorvanta::receipts {
namespace {

using namespace testing_support;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(UnitPrices, ComparablePricesAcrossUnits) {
    // A line holds cents, a quantity in thousandths with its unit, then a package size in
    // thousandths with its unit. One 2 lb package for 500 cents is 500000 millicents over 32 oz,
    // or 15625. Quantity and size multiply: two 12 oz cans are 24 oz, and 700000 / 24 rounds to
    // 29167. Without a size the quantity is the amount, so 1.5 lb for 300 cents is 300000 / 24 =
    // 12500.
    struct Case {
        const char* what;
        PricedLine line;
        UnitPrice expected;
        const char* shown;
    } cases[] = {
        {"one 2 lb package for $5.00", {500, 1000, "item", 2000, "lb"}, {15625, "oz"}, "$0.1563"},
        {"500 g for $4.00", {400, 1000, "item", 500000, "g"}, {22680, "oz"}, "$0.2268"},
        {"1.5 lb loose for $3.00", {300, 1500, "lb", {}, {}}, {12500, "oz"}, "$0.1250"},
        {"1 kg weighed for $12.99", {1299, 1000, "kg", {}, {}}, {36826, "oz"}, "$0.3683"},
        {"three items for $6.00", {600, 3000, "item", {}, {}}, {200000, "item"}, "$2.00"},
        {"two 12 oz cans for $7.00", {700, 2000, "item", 12000, "oz"}, {29167, "oz"}, "$0.2917"},
        {"2 l bottle for $3.49", {349, 1000, "item", 2000, "liters"}, {5161, "fl oz"}, "$0.0516"},
        {"750 ml for $10.00", {1000, 1000, "item", 750000, "ml"}, {39431, "fl oz"}, "$0.3943"},
        {"one gallon for $3.99", {399, 1000, "item", 1000, "gal"}, {3117, "fl oz"}, "$0.0312"},
        // 1 cent over 16 items is 62.5 millicents each: halves go away from zero.
        {"sixteen items for $0.01", {1, 16000, "item", {}, {}}, {63, "item"}, "$0.0006"},
        {"a free line", {0, 1000, "item", 16000, "oz"}, {0, "oz"}, "$0.0000"},
    };
    // The display is checked on the same result: 200000 millicents shows two decimals, while the
    // table's prices under a dollar show four, so 15625 becomes $0.1563.
    for (const auto& c : cases) {
        const auto price = comparable_unit_price(c.line);
        ASSERT_TRUE(price) << c.what;
        EXPECT_EQ(*price, c.expected) << c.what;
        EXPECT_EQ(filters::unit_price(price->millicents), c.shown) << c.what;
    }
    // The quotient is kept to 28 significant digits before it is rounded to a whole number.
    EXPECT_EQ(divide_to_whole(400000, "17.63698097479020645783790411"), 22680);
    // Exactly one half goes up to 1, and a zero divisor gives no value.
    EXPECT_EQ(divide_to_whole(5, "10"), 1);
    EXPECT_EQ(divide_to_whole(1, "0"), std::nullopt);
    // Fractions just below one half: where the 28-digit quotient reaches one half it rounds up,
    // where it stays below it does not.
    const std::tuple<std::int64_t, const char*, std::int64_t> halves[] = {
        {2000000000000000002, "2.000000000000000001", 1000000000000000001},
        {909090909090909096, "2.000000000000000011", 454545454545454546},
        {2909090909090909107, "2.000000000000000011", 1454545454545454546},
        {1800000000000000011, "0.2000000000000000001", 9000000000000000051},
        {2010000000000000001, "20000000000000000.01", 100},
        {101, "2.000000000000000001", 50},
        {1, "2.000000000000000001", 0},
        {3, "2", 2},
        {5, "4", 1},
    };
    // In the first row the quotient lies about 2.5e-19 below a half, but its 19 whole digits leave
    // room for only nine decimals, so it becomes exactly a half and goes up. 101 over the same
    // divisor lies about 2.5e-17 below 50.5 and has 26 decimals to show it, so it gives 50.
    for (const auto& [numerator, divisor, whole] : halves) {
        EXPECT_EQ(divide_to_whole(numerator, divisor), whole) << numerator << " / " << divisor;
    }
}

TEST(StoreNames, AliasesLongestPrefixAndLegacyProducts) {
    // Known stores are found by the start of the name in either case, and what follows, such as a
    // branch number, is dropped. The match has to end with the word: Aldinger Farm must not turn
    // into Aldi. A name that is not known comes back trimmed, and a blank one gets a fixed label.
    const std::pair<const char*, const char*> stores[] = {
        {"  ", "Unknown store"},
        {"COSTCO WHOLESALE", "Costco"},
        {"Costco Wholesale #1234 Danbury", "Costco"},
        {"BJS WHOLESALE CLUB 0042", "BJ's Wholesale Club"},
        {"Stop & Shop", "Stop & Shop"},
        {"Walmart.com", "Walmart"},
        {"Aldinger Farm", "Aldinger Farm"},
        {"  Corner Grocer ", "Corner Grocer"},
    };
    for (const auto& [name, shown] : stores) EXPECT_EQ(canonical_store_name(name), shown) << name;

    // An old purchase has only its note to name a product. A usable note comes back in lower case;
    // containers, deposits, summaries of several things, shared costs and blanks give no product.
    EXPECT_EQ(legacy_price_product("Whole Milk", "Aldi"), "whole milk");
    for (const char* note : {"bag", "Bottle deposit", "weekly groceries", "bought several things",
                             "split with Sam", " "}) {
        EXPECT_EQ(legacy_price_product(note, "Aldi"), std::nullopt) << note;
    }
    // The merchant alone can rule out a note that was accepted above.
    EXPECT_EQ(legacy_price_product("Whole Milk", "VENMO *Sam"), std::nullopt);
}

// GoogleTest builds a new fixture object for each test, so every test seeds its own profile from
// the start.
class Prices : public ::testing::Test {
protected:
    // Has to be declared before db: members are initialised in this order and destroyed in
    // reverse, so the database object goes away while the profile still exists.
    TestProfile profile;
    std::unique_ptr<Db> db = profile.db();

    // The tests insert no categories themselves, so Groceries and Transfers must already be in a
    // new profile.
    std::int64_t category(const std::string& name) {
        return db->scalar("SELECT id FROM categories WHERE name = :n", {{":n", name}}).as_int();
    }
    /// A receipt matched to a payment of the same total.
    std::pair<std::int64_t, std::int64_t> matched_receipt(const std::string& merchant,
                                                          const std::string& date,
                                                          std::int64_t total_cents) {
        // Merchant and date together serve as the file hash, so receipts seeded here share one
        // only when both are the same.
        db->execute(
            R"sql(INSERT INTO receipts (file_path, file_sha256, original_filename,
                          merchant, purchase_date, total_cents)
                          VALUES ('r.png', :sha, 'r.png', :m, :d, :t))sql",
            {{":sha", merchant + date}, {":m", merchant}, {":d", date}, {":t", total_cents}});
        // Has to be read before the payment is seeded, since a further insert changes the last row
        // id.
        const auto receipt = db->last_insert_rowid();
        // The receipt holds a positive total and the payment the same amount as a negative one,
        // money going out.
        const auto tx = seed_transaction(*db, -total_cents, date, merchant);
        link_receipt(*db, receipt, tx, "manual_match", 100);
        return {receipt, tx};
    }
    // The defaults describe one item without a package size. Goods sold by weight leave the size
    // empty and pass the weight as the quantity, for example 1.5 with the unit lb.
    ItemInput line(const std::string& name, const std::string& total,
                   std::optional<std::string> size = {}, std::optional<std::string> unit = {},
                   std::string quantity = "1", std::string quantity_unit = "item") {
        ItemInput item;
        item.name = name;
        item.line_total = total;
        item.size_value = size;
        item.size_unit = unit;
        item.quantity = quantity;
        item.quantity_unit = quantity_unit;
        return item;
    }
    // The name should occur once on the receipt; with identical lines it would be unclear whose id
    // comes back.
    std::int64_t item_id(const std::string& raw_name, std::int64_t receipt) {
        return db
            ->scalar("SELECT id FROM receipt_items WHERE raw_name = :n AND receipt_id = :r",
                     {{":n", raw_name}, {":r", receipt}})
            .as_int();
    }
    // Seeds a payment without a receipt, whose note is the only source of a product name. The
    // amount is passed with its sign, unlike in matched_receipt, which negates its total.
    std::int64_t legacy_purchase(const std::string& note, const std::string& merchant,
                                 const std::string& date, std::int64_t amount_cents) {
        const auto tx = seed_transaction(*db, amount_cents, date, merchant, "workbook:old.xlsx");
        db->execute("UPDATE transactions SET notes = :n, category_id = :c WHERE id = :id",
                    {{":n", note}, {":c", category("Groceries")}, {":id", tx}});
        return tx;
    }
    // The pointer leads into the caller's vector, so the vector has to outlive it. A product that
    // is absent gives null.
    const ProductPriceHistory* find(const std::vector<ProductPriceHistory>& all,
                                    const std::string& product) {
        for (const auto& p : all) {
            if (p.product == product) return &p;
        }
        return nullptr;
    }
    // An empty result means that f was accepted. Only ValidationError is caught, so any other
    // exception fails the test instead of passing for a refusal.
    std::string refusal(const std::function<void()>& f) {
        try {
            f();
        } catch (const ValidationError& e) {
            return e.what();
        }
        return "";
    }
};

TEST_F(Prices, HistoryGroupsStoresAndUnitsNewestFirstWithProvenance) {
    const auto [costco, costco_tx] = matched_receipt("COSTCO WHOLESALE #12", "2024-03-05", 1500);
    add_receipt_items(*db, costco,
                      {line("Rice", "5.00", "2", "lb"), line("Rice", "5.00", "2", "lb"),
                       line("Bananas", "3.00", {}, {}, "1.5", "lb"),
                       line("Hand soap", "4.00", "2", "pack"), line("Sales tax", "0.50")});
    const auto [walmart, walmart_tx] = matched_receipt("Walmart Supercenter", "2024-04-01", 400);
    // 400000 millicents over 32 oz is 12500, comparable with Costco's 2 lb bags at 500000 / 32 =
    // 15625 although the units on the receipts differ.
    add_receipt_items(*db, walmart, {line("rice", "4.00", "32", "oz")});
    legacy_purchase("Rice", "Aldi Inc", "2024-01-10", -349);
    legacy_purchase("bag", "Aldi Inc", "2024-01-11", -10);
    legacy_purchase("Milk", "Venmo", "2024-01-12", -300);
    // A workbook purchase whose receipt already supplies its lines is not counted twice.
    const auto [kept, kept_tx] = matched_receipt("Big Y", "2024-02-02", 250);
    add_receipt_items(*db, kept, {line("Butter", "2.50")});
    // Note, source and category now look like those of legacy_purchase, so only the receipt's own
    // lines keep this payment from counting again.
    db->execute(
        "UPDATE transactions SET notes = 'Butter', source = 'workbook:old.xlsx', "
        "category_id = :c WHERE id = :id",
        {{":c", category("Groceries")}, {":id", kept_tx}});

    const auto all = product_price_history(*db);
    std::vector<std::string> names;
    for (const auto& p : all) names.push_back(p.product);
    // The pack-sized soap is not comparable and tax is no product; the bag and Venmo notes
    // give no legacy observation.
    EXPECT_THAT(names, ElementsAre("bananas", "butter", "rice"));

    const auto* rice = find(all, "rice");
    ASSERT_NE(rice, nullptr);
    EXPECT_THAT(rice->stores, ElementsAre("Aldi", "Costco", "Walmart"));
    // The product name is folded to lower case, but each spelling found on the receipts is kept.
    EXPECT_THAT(rice->raw_names, ElementsAre("Rice", "rice"));
    // One Walmart line, two Costco lines and one old purchase make 4. The history has only 3 rows,
    // because the identical Costco lines share one and are told apart by its provenance entries.
    EXPECT_EQ(rice->count, 4);
    EXPECT_EQ(rice->latest_date, "2024-04-01");
    ASSERT_EQ(rice->history.size(), 3u);
    EXPECT_EQ(rice->history[0].date, "2024-04-01");
    EXPECT_EQ(rice->history[0].price_millicents, 12500);
    EXPECT_EQ(rice->history[1].store, "Costco");
    EXPECT_EQ(rice->history[1].occurrences, 2);
    ASSERT_EQ(rice->history[1].provenance.size(), 2u);
    EXPECT_EQ(rice->history[1].provenance[0].href, "/receipts/" + std::to_string(costco));
    EXPECT_EQ(rice->history[1].provenance[0].transaction_id, costco_tx);
    // An old purchase records no quantity, so its whole amount stands under a unit of its own: 349
    // cents are 349000 millicents. That keeps it out of the figures per ounce.
    EXPECT_EQ(rice->history[2].unit, "purchase");
    EXPECT_EQ(rice->history[2].price_millicents, 349000);
    // The link searches for the merchant as the payment has it, although the store is shown as
    // Aldi.
    EXPECT_EQ(rice->history[2].provenance[0].href, "/transactions?month=2024-01&q=Aldi+Inc");
    EXPECT_EQ(rice->history[2].provenance[0].import_source, "workbook:old.xlsx");
    ASSERT_EQ(rice->units.size(), 2u);
    EXPECT_EQ(rice->units[0].unit, "oz");
    // Two Costco observations at 15625 and one Walmart at 12500, weighed by occurrences.
    EXPECT_EQ(rice->units[0].lowest_millicents, 12500);
    // (2 × 15625 + 12500) / 3 is 14583.33; an average over the two rows without weights would be
    // 14062.5.
    EXPECT_EQ(rice->units[0].average_millicents, 14583);
    EXPECT_EQ(rice->units[0].latest_millicents, 12500);
    EXPECT_EQ(rice->units[1].unit, "purchase");

    const auto groups = price_report(*db);
    // Bananas and butter have one group each, and rice has one for each of its three stores.
    ASSERT_EQ(groups.size(), 5u);
    EXPECT_EQ(groups[2].product, "rice");
    EXPECT_EQ(groups[2].store, "Walmart");  // rice groups by lowest price
    EXPECT_EQ(groups[3].store, "Costco");
    EXPECT_EQ(groups[3].count, 2);

    // Queries match product, store and raw name, case-folded or normalised.
    EXPECT_EQ(product_price_history(*db, "  COSTCO ").size(), 2u);
    EXPECT_EQ(product_price_history(*db, "walmart-rice").size(), 1u);  // normalised
    EXPECT_EQ(product_price_history(*db, "Bananas!").size(), 1u);
    EXPECT_TRUE(product_price_history(*db, "nothing like it").empty());
}

TEST_F(Prices, AStaleInclusionLeavesHistoryAtOnceAndWaitsInTheQueue) {
    const auto [receipt, tx] = matched_receipt("Aldi", "2024-05-01", 300);
    add_receipt_items(*db, receipt, {line("Apples", "3.00"), line("Oats", "2.00", "16", "oz")});
    ASSERT_EQ(product_price_history(*db).size(), 2u);
    // Only the payment's category changes and nothing recomputes the lines, so the history has to
    // look at the payment when it is read.
    db->execute("UPDATE transactions SET category_id = :c WHERE id = :id",
                {{":c", category("Transfers")}, {":id", tx}});
    EXPECT_TRUE(product_price_history(*db).empty());

    const auto queue = price_curation_queue(*db);
    ASSERT_EQ(queue.size(), 2u);
    // Both lines give the same reason, although the apples also lack a package size: the trouble
    // with the payment comes first.
    for (const auto& row : queue) {
        EXPECT_FALSE(row.counted_transaction);
        EXPECT_FALSE(row.can_include);
        EXPECT_EQ(row.curation_reason, STALE_INCLUSION_REASON) << row.line.text("raw_name");
    }
}

TEST_F(Prices, CurationQueueExplainsEveryLine) {
    const auto [older, older_tx] = matched_receipt("Aldi", "2024-01-01", 900);
    add_receipt_items(*db, older,
                      {line("Oats", "2.00", "16", "oz"), line("Apples", "3.00"),
                       line("Soap", "4.00", "2", "pack"), line("Tax", "0.10")});
    // This receipt has no payment and is not in USD; the currency is the reason that must be
    // reported.
    db->execute(R"sql(INSERT INTO receipts (file_path, file_sha256, original_filename, merchant,
                      purchase_date, currency) VALUES ('c.png', 'c', 'c.png', 'Loblaws',
                      '2024-02-01', 'CAD'))sql");
    const auto foreign = db->last_insert_rowid();
    add_receipt_items(*db, foreign, {line("Bread", "3.00", "1", "lb")});

    const auto queue = price_curation_queue(*db);
    ASSERT_EQ(queue.size(), 5u);
    EXPECT_EQ(queue[0].line.text("raw_name"), "Bread");  // newest purchase first
    std::map<std::string, const PriceCurationRow*> by_name;
    // The map points into queue, which lives until the end of the test. Each raw name must occur
    // once, or a later row would replace an earlier one, and looking up a name that is not there
    // would add a null pointer.
    for (const auto& row : queue) by_name[row.line.text("raw_name")] = &row;
    EXPECT_EQ(by_name["Oats"]->curation_reason, "Included in price history.");
    EXPECT_TRUE(by_name["Oats"]->can_include);
    EXPECT_EQ(by_name["Apples"]->curation_reason,
              "No package size is recorded; this observation is comparable per item only.");
    // The missing size is a remark, not a bar: the reason still calls the line comparable per
    // item.
    EXPECT_TRUE(by_name["Apples"]->missing_unit);
    EXPECT_EQ(by_name["Soap"]->curation_reason, unsupported_unit_reason("pack"));
    EXPECT_FALSE(by_name["Soap"]->can_include);
    EXPECT_THAT(by_name["Tax"]->curation_reason, HasSubstr("tax or refundable deposit"));
    EXPECT_EQ(by_name["Bread"]->curation_reason, "Receipt currency is CAD, not USD.");
    EXPECT_FALSE(by_name["Bread"]->counted_transaction);
    EXPECT_EQ(by_name["Bread"]->line.text("receipt_currency"), "CAD");
    EXPECT_EQ(by_name["Oats"]->line.text("product_name"), "oats");
    EXPECT_EQ(by_name["Oats"]->line.integer("transaction_amount_cents"), -900);
}

TEST_F(Prices, ManualStatusIsCheckedWrittenAndKeptByRecomputation) {
    const auto [receipt, tx] = matched_receipt("Aldi", "2024-01-01", 900);
    add_receipt_items(
        *db, receipt,
        {line("Oats", "2.00", "16", "oz"), line("Soap", "4.00", "2", "pack"), line("Tax", "0.10")});
    const auto oats = item_id("Oats", receipt);
    const auto soap = item_id("Soap", receipt);
    const auto tax = item_id("Tax", receipt);
    // A second receipt of the same payment cannot supply prices while the first does.
    db->execute(R"sql(INSERT INTO receipts (file_path, file_sha256, original_filename, merchant,
                      purchase_date, total_cents, transaction_id, status)
                      VALUES ('s.png', 's', 's.png', 'Aldi', '2024-01-01', 900, :tx,
                      'matched'))sql",
                {{":tx", tx}});
    // Read before lines are added, because their inserts change the last row id.
    const auto second = db->last_insert_rowid();
    add_receipt_items(*db, second, {line("Pears", "2.00")});
    // With no payment at all, a line on this receipt fails the rule about the receipt before its
    // own unit matters.
    db->execute(R"sql(INSERT INTO receipts (file_path, file_sha256, original_filename)
                      VALUES ('u.png', 'u', 'u.png'))sql");
    const auto unmatched = db->last_insert_rowid();
    add_receipt_items(*db, unmatched, {line("Plums", "2.00")});

    // Nothing runs until refusal calls the attempt. The pears are an ordinary single item, so only
    // the other receipt of the same payment stands in their way, whereas the soap fails on its own
    // unit.
    const std::pair<std::function<void()>, std::string> refusals[] = {
        {[&] { set_price_item_status(*db, oats, "maybe"); }, "Choose include, review, or exclude."},
        {[&] { set_price_item_status(*db, 999, "review"); },
         "That price observation no longer exists."},
        {[&] { set_price_item_status(*db, item_id("Plums", unmatched), "included"); },
         "Only a USD receipt reconciled to one counted transaction can enter price history."},
        {[&] { set_price_item_status(*db, soap, "included"); },
         "Normalize the package unit before including this observation."},
        {[&] { set_price_item_status(*db, item_id("Pears", second), "included"); },
         "Receipt #" + std::to_string(receipt) +
             " already supplies price observations for this payment."},
    };
    for (const auto& [attempt, sentence] : refusals) EXPECT_EQ(refusal(attempt), sentence);

    // Line-level rules (here: a tax line) do not stop a manual inclusion.
    const auto [before, after] = set_price_item_status(*db, tax, "included", "  counts  ");
    // The call hands back the row as it was and as it is now. The reason is stored without its
    // surrounding spaces.
    EXPECT_EQ(before.text("price_status"), "excluded");
    EXPECT_EQ(before.text("receipt_status"), "matched");
    EXPECT_EQ(after.text("price_status"), "included");
    EXPECT_EQ(after.text("price_status_source"), "manual");
    EXPECT_EQ(after.text("price_review_reason"), "counts");
    EXPECT_FALSE(after["price_curated_at"].is_null());

    // Oats with a package size in ounces would be included by the automatic rules, so an exclusion
    // that survives the refresh shows that a manual choice wins. The reason of 600 letters is
    // stored cut to 500.
    set_price_item_status(*db, oats, "excluded", std::string(600, 'x'));
    refresh_receipt_price_eligibility(*db, receipt);
    const auto row = db->query_one("SELECT * FROM receipt_items WHERE id = :id", {{":id", oats}});
    EXPECT_EQ(row->text("price_status"), "excluded");
    EXPECT_EQ(row->text("price_review_reason"), std::string(500, 'x'));
    EXPECT_FALSE((*row)["price_curated_at"].is_null());
}

/*
** The whole output of the report and of the history on a varied profile, pinned: several stores
** (aliases, a blank merchant), weighed, packed and per-item lines, catalogue and merged products,
** a reader's draft, identical lines, ties of date and of lowest price, older grocery purchases,
** lines that must stay out, and searches. Any change in what is found, in which order, or in a
** single figure or provenance field fails here.
*/
TEST_F(Prices, ReportAndHistoryOutputIsPinned) {
    db->execute("INSERT INTO products (canonical_name) VALUES ('Basmati rice')");
    // Each product id is taken straight after its insert, before the next insert replaces the last
    // row id.
    const auto basmati = db->last_insert_rowid();
    db->execute("INSERT INTO products (canonical_name, active) VALUES ('Old oats', 0)");
    const auto merged = db->last_insert_rowid();

    const auto [costco, costco_tx] = matched_receipt("COSTCO WHOLESALE #12", "2024-03-05", 4000);
    // Two of the rice lines are identical and the third is cheaper: 500000 / 32 is 15625 an ounce,
    // 451000 / 32 is 14093.75.
    add_receipt_items(
        *db, costco,
        {line("Rice", "5.00", "2", "lb"), line("Rice", "5.00", "2", "lb"),
         line("Rice", "4.51", "2", "lb"), line("Bananas", "3.00", {}, {}, "1.5", "lb"),
         line("Olive Oil", "10.00", "750", "ml"), line("Oats", "2.00", "16", "oz"),
         line("Eggs", "6.00", {}, {}, "3"), line("Hand soap", "4.00", "2", "pack"),
         line("Sales tax", "0.50")});
    // The raw name matches all three rice lines, so each of them gets the catalogue product.
    // Aldi's line joins the same product later under a different printed name.
    db->execute(
        "UPDATE receipt_items SET product_id = :p WHERE receipt_id = :r AND raw_name = 'Rice'",
        {{":p", basmati}, {":r", costco}});
    db->execute(
        "UPDATE receipt_items SET product_id = :p WHERE receipt_id = :r AND raw_name = 'Oats'",
        {{":p", merged}, {":r", costco}});
    db->execute(R"sql(INSERT INTO receipt_extractions (receipt_id, engine, model, status)
                      VALUES (:r, 'codex', 'gpt-test', 'approved'))sql",
                {{":r", costco}});
    // The extraction id is the last inserted row, so no other insert may come between these two
    // statements. 8750 basis points are 87.5 percent.
    db->execute(R"sql(UPDATE receipt_items SET source_kind = 'ai_draft', source_extraction_id = :e,
                      source_confidence_basis_points = 8750
                      WHERE receipt_id = :r AND raw_name = 'Olive Oil')sql",
                {{":e", db->last_insert_rowid()}, {":r", costco}});

    const auto [walmart, walmart_tx] = matched_receipt("Walmart Supercenter", "2024-04-01", 1200);
    // Milk is sold here and at Aldi by the gallon, 128 fl oz: 399000 / 128 rounds to 3117, and
    // Aldi's 325000 / 128 to 2539.
    add_receipt_items(*db, walmart,
                      {line("rice", "4.00", "32", "oz"), line("Milk", "3.99", "1", "gal"),
                       line("BANANAS", "1.20", {}, {}, "2", "lb")});
    // Same day as Walmart and the same price per ounce as Costco's rice.
    const auto [aldi, aldi_tx] = matched_receipt("Aldi", "2024-04-01", 825);
    add_receipt_items(*db, aldi,
                      {line("Basmati Rice", "5.00", "2", "lb"), line("milk", "3.25", "1", "gal")});
    db->execute(
        "UPDATE receipt_items SET product_id = :p WHERE receipt_id = :r AND raw_name = 'Basmati "
        "Rice'",
        {{":p", basmati}, {":r", aldi}});
    const auto [unknown, unknown_tx] = matched_receipt("  ", "2024-02-14", 300);
    add_receipt_items(*db, unknown, {line("Apples", "3.00", "3", "lb")});
    // A receipt without a purchase date comes after every dated one.
    const auto undated_tx = seed_transaction(*db, -199, "2024-02-20", "Big Y 44");
    // Written out because matched_receipt always sets a purchase date; the payment id and the
    // matched status take the place of link_receipt.
    db->execute(R"sql(INSERT INTO receipts (file_path, file_sha256, original_filename, merchant,
                      total_cents, transaction_id, status)
                      VALUES ('n.png', 'n', 'n.png', 'Big Y 44', 199, :tx, 'matched'))sql",
                {{":tx", undated_tx}});
    add_receipt_items(*db, db->last_insert_rowid(), {line("Apples", "1.99", "1", "lb")});
    // A payment that became a transfer keeps its lines out.
    const auto [moved, moved_tx] = matched_receipt("Aldi", "2024-05-01", 500);
    add_receipt_items(*db, moved, {line("Rice", "5.00", "2", "lb")});
    db->execute("UPDATE transactions SET category_id = :c WHERE id = :id",
                {{":c", category("Transfers")}, {":id", moved_tx}});

    legacy_purchase("Rice", "Aldi Inc", "2024-01-10", -349);
    // These two notes differ in case, spacing and date, but agree in store and amount.
    legacy_purchase("Whole milk", "Stop & Shop 0042", "2024-01-10", -419);
    legacy_purchase("whole  MILK", "Stop & Shop 0042", "2023-12-30", -419);
    legacy_purchase("bag", "Aldi Inc", "2024-01-11", -10);
    legacy_purchase("Milk", "Venmo", "2024-01-12", -300);

    // The JSON object keeps its keys sorted, so the order of the queries below does not affect the
    // text that is compared.
    nlohmann::json out;
    for (const char* query : {"", "  COSTCO ", "walmart-rice", "MILK", "nothing like it"}) {
        nlohmann::json report = nlohmann::json::array();
        for (const auto& group : price_report(*db, query))
            report.push_back(price_group_json(group));
        nlohmann::json history = nlohmann::json::array();
        for (const auto& product : product_price_history(*db, query)) {
            history.push_back(product_history_json(product));
        }
        // A page of the history is the same slice of it, the page clamped.
        for (const std::int64_t page : {-1, 1, 2, 3, 9}) {
            const auto shown = product_price_page(*db, query, page, 4);
            EXPECT_EQ(shown.total, static_cast<std::int64_t>(history.size())) << query;
            EXPECT_EQ(shown.pages, std::max<std::int64_t>(1, (shown.total + 3) / 4)) << query;
            EXPECT_EQ(shown.page, std::clamp<std::int64_t>(page, 1, shown.pages)) << query;
            nlohmann::json slice = nlohmann::json::array();
            // Cuts the expected page out of the full history. The minimum stops a short last page
            // at the end of the list: with 5 products, page 2 holds index 4 alone.
            for (std::int64_t i = (shown.page - 1) * 4; i < std::min(shown.total, shown.page * 4);
                 ++i) {
                slice.push_back(history[static_cast<std::size_t>(i)]);
            }
            nlohmann::json paged = nlohmann::json::array();
            for (const auto& product : shown.products)
                paged.push_back(product_history_json(product));
            EXPECT_EQ(paged, slice) << query << " page " << page;
        }
        // The moves have to come after the page checks, which still read the history.
        out[query] = {{"report", std::move(report)}, {"history", std::move(history)}};
    }
    const std::string actual = out.dump(1);
    const std::string path =
        std::string(QUORVANTA_FIXTURES) + "/receipts/price_history_pinned.json";
    std::ifstream in(path);
    // A fixture that cannot be opened reads as empty text, so the comparison fails and the actual
    // output is written out.
    const std::string expected((std::istreambuf_iterator<char>(in)), {});
    if (actual + "\n" != expected) {
        // The temporary stream closes at the end of this statement, so the file is complete before
        // the failure is reported. It holds exactly the bytes the fixture needs, final newline
        // included, so copying it over the fixture accepts an intended change.
        std::ofstream(::testing::TempDir() + "price_history_actual.json") << actual << "\n";
    }
    EXPECT_EQ(actual + "\n", expected)
        << "the actual output is in " << ::testing::TempDir() << "price_history_actual.json";
}

// Rows are seeded through db but read through client, so these tests commit before they request a
// page that should show them. One page is loaded before each test body, and its response is not
// checked.
class PricesPage : public Prices {
protected:
    TestClient client = profile.client();
    void SetUp() override { client.get("/prices"); }
};

TEST_F(PricesPage, PagesAreClampedAndCarryTheQuery) {
    const auto [receipt, tx] = matched_receipt("Aldi", "2024-01-01", 4100);
    std::vector<ItemInput> items;
    // Starting at 100 gives each number three digits, so sorting by name is also sorting by number
    // and Product 140 falls on the last page. The 41 lines of $1.00 add up to the receipt's 4100
    // cents.
    for (int i = 0; i < 41; ++i)
        items.push_back(line("Product " + std::to_string(100 + i), "1.00"));
    add_receipt_items(*db, receipt, items);
    db->commit();

    // Page 0 is raised to 1, so the page must offer a next link and no previous one.
    const auto first = client.get("/prices?page=0");
    EXPECT_EQ(first.status, 200);
    EXPECT_THAT(first.body, HasSubstr("41 products · page 1 of 2"));
    EXPECT_THAT(first.body, HasSubstr("href=\"/prices?page=2\""));
    EXPECT_EQ(first.body.find("rel=\"prev\""), std::string::npos);
    const auto last = client.get("/prices?page=9999");
    EXPECT_THAT(last.body, HasSubstr("page 2 of 2"));
    EXPECT_THAT(last.body, HasSubstr("Product 140"));
    EXPECT_THAT(last.body, HasSubstr("href=\"/prices?page=1\""));
    // Text that is not a number and a negative number both lead to the first page instead of an
    // error.
    for (const char* target : {"/prices?page=x", "/prices?q=Product+1&page=-3"}) {
        EXPECT_THAT(client.get(target).body, HasSubstr("page 1 of")) << target;
    }
    // The page link has to keep the search, or the next page would show other products. Its
    // ampersand is escaped for HTML.
    EXPECT_THAT(client.get("/prices?q=product").body,
                HasSubstr("href=\"/prices?page=2&amp;q=product\""));
    const auto none = client.get("/prices?q=zzz");
    EXPECT_THAT(none.body, HasSubstr("0 products · page 1 of 1"));
}

TEST_F(PricesPage, CurationFiltersAndTheStatusActionAudits) {
    const auto [receipt, tx] = matched_receipt("Aldi", "2024-01-01", 900);
    add_receipt_items(*db, receipt,
                      {line("Oats", "2.00", "16", "oz"), line("Soap", "4.00", "2", "pack")});
    db->commit();
    const auto oats = item_id("Oats", receipt);
    auto page = client.get("/prices/curation");
    // The counts cover both lines, while the list without a chosen status leaves out the included
    // one.
    EXPECT_THAT(page.body, HasSubstr("1 included · 1 in review · 0 excluded"));
    EXPECT_EQ(page.body.find("Oats"), std::string::npos);  // nothing to act on
    EXPECT_THAT(page.body, HasSubstr("Soap"));
    EXPECT_THAT(client.get("/prices/curation?status=included").body, HasSubstr("Oats"));
    // A status that is not known falls back to the filter for all lines.
    EXPECT_THAT(client.get("/prices/curation?status=anything").body,
                HasSubstr("aria-current=\"page\">all"));

    auto res = client.post("/receipt-items/" + std::to_string(oats) + "/price-status",
                           {{"status", "excluded"}, {"reason", "store brand mix-up"}});
    EXPECT_EQ(res.status, 302);
    EXPECT_EQ(res.header("Location"), "/prices/curation");
    EXPECT_THAT(client.follow(res).body, HasSubstr("Price observation status saved."));
    const auto audit = db->query_one(
        "SELECT * FROM audit_log WHERE entity_type = 'price_observation' AND action = 'curated'");
    // Stops here if no entry was written, because the checks below dereference it.
    ASSERT_TRUE(audit);
    EXPECT_EQ(audit->text("entity_id"), std::to_string(oats));
    // The entry holds the row before and after the change, so the old status and the new reason
    // can both be read from it.
    EXPECT_THAT(audit->text("before_json"), HasSubstr("\"price_status\": \"included\""));
    EXPECT_THAT(audit->text("after_json"), HasSubstr("store brand mix-up"));

    // A refused status also shows its message through follow, and the value from the first post
    // has to stay in place.
    res = client.post("/receipt-items/" + std::to_string(oats) + "/price-status",
                      {{"status", "bogus"}});
    EXPECT_THAT(client.follow(res).body, HasSubstr("Choose include, review, or exclude."));
    EXPECT_EQ(db->scalar("SELECT price_status FROM receipt_items WHERE id = :id", {{":id", oats}})
                  .as_text(),
              "excluded");
}

}  // namespace
}  // namespace quorvanta::receipts
