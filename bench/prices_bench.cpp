// The price history over 50,000 receipt lines: the price report, the history folded by product,
// and the page of 40 products that the prices page shows, with and without a search.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>

#include "bench_profile.hpp"
#include "receipts/prices/price_history.hpp"
#include "timing.hpp"

namespace {

// Fills a database with products, then with receipts that each have their own transaction and a
// fixed number of lines, and times the price queries over it with best_of_three. ITEMS divided by
// LINES_PER_RECEIPT gives 2,000 receipts. All rows are written in one database transaction before
// the first query is timed.
constexpr int ITEMS = 50000;
constexpr int LINES_PER_RECEIPT = 25;
constexpr int PRODUCTS = 1500;

}  // namespace

int main() {
    using namespace quorvanta;
    bench::BenchProfile profile;
    auto db = profile.db();
    // The standard fixes this generator's output, so seed 7 gives the same draws on every run.
    // Adding or reordering draws below changes the data and makes earlier timings hard to compare.
    std::mt19937 random(7);
    const char* stores[] = {"COSTCO WHOLESALE #12", "Walmart Supercenter", "Aldi", "Big Y 44",
                            "Corner Grocer"};
    const char* units[] = {"oz", "lb", "g", "ml", "gal", "ct"};
    // One transaction for all inserts; committing each of them separately would make the set-up
    // far slower.
    db->begin_immediate();
    // The receipt lines refer to these rows as product + 1, which relies on the ids running from 1
    // in insertion order.
    for (int p = 0; p < PRODUCTS; ++p) {
        db->execute("INSERT INTO products (canonical_name) VALUES (:n)",
                    {{":n", "product " + std::to_string(p)}});
    }
    for (int r = 0; r < ITEMS / LINES_PER_RECEIPT; ++r) {
        char date[16];
        // Receipt 13 is dated 2023-02-14. The year and month repeat together every 12 receipts, so
        // only 12 different months occur, three in each year.
        std::snprintf(date, sizeof date, "%04d-%02d-%02d", 2022 + r % 4, 1 + r % 12, 1 + r % 28);
        db->execute(R"sql(INSERT INTO transactions (posted_date, merchant, amount_cents, source)
                          VALUES (:d, :m, -5000, 'manual'))sql",
                    {{":d", date}, {":m", stores[r % 5]}});
        // Has to be read before the receipt is inserted, since that insert replaces the last
        // rowid.
        const auto tx = db->last_insert_rowid();
        db->execute(
            R"sql(INSERT INTO receipts (file_path, file_sha256, original_filename,
                          merchant, purchase_date, total_cents, transaction_id, status)
                          VALUES ('r.png', :sha, 'r.png', :m, :d, 5000, :tx, 'matched'))sql",
            {{":sha", std::to_string(r)}, {":m", stores[r % 5]}, {":d", date}, {":tx", tx}});
        const auto receipt = db->last_insert_rowid();
        for (int i = 0; i < LINES_PER_RECEIPT; ++i) {
            const int product = static_cast<int>(random() % PRODUCTS);
            // About two lines in three get a size and a unit; the others bind an empty Value for
            // both and name "none" as the source.
            const bool sized = random() % 3 != 0;
            db->execute(
                R"sql(
                INSERT INTO receipt_items (receipt_id, raw_name, normalized_name, product_id,
                    quantity_milli, line_total_cents, effective_size_value_milli,
                    effective_size_unit, effective_size_source, price_status)
                VALUES (:r, :raw, :name, :p, :q, :total, :size, :unit, :source, 'included'))sql",
                {{":r", receipt},
                 {":raw", "Product " + std::to_string(product)},
                 {":name", "product " + std::to_string(product)},
                 {":p", product + 1},
                 {":q", 1000 * (1 + static_cast<int>(random() % 3))},
                 {":total", 50 + static_cast<int>(random() % 2000)},
                 {":size", sized ? Value(250 * (1 + static_cast<int>(random() % 20))) : Value()},
                 {":unit", sized ? Value(units[random() % 6]) : Value()},
                 {":source", sized ? "explicit" : "none"}});
        }
    }
    db->commit();

    std::size_t groups = 0;
    std::size_t products = 0;
    // The lambda also stores the group count, so the number printed comes from the last timed run.
    const double report =
        bench::best_of_three([&] { groups = receipts::price_report(*db).size(); });
    const double history =
        bench::best_of_three([&] { products = receipts::product_price_history(*db).size(); });
    std::printf("price report, %d receipt lines (%zu groups):      best %.3f s\n", ITEMS, groups,
                report);
    std::printf("price history by product (%zu products):          best %.3f s\n", products,
                history);
    // In the generated data "costco" occurs only in a store name and "product" only in product
    // names, so the search text draws on both.
    const double search =
        bench::best_of_three([&] { receipts::product_price_history(*db, "costco product 12"); });
    std::printf("price history with a search:                      best %.3f s\n", search);
    // What the prices page builds: one page of 40 products, the first and one further on.
    const double first_page =
        bench::best_of_three([&] { receipts::product_price_page(*db, "", 1, 40); });
    // Page 20 at 40 a page starts after 760 products, about halfway through the 1,500 generated.
    const double later_page =
        bench::best_of_three([&] { receipts::product_price_page(*db, "", 20, 40); });
    const double search_page = bench::best_of_three(
        [&] { receipts::product_price_page(*db, "costco product 12", 1, 40); });
    std::printf("prices page, first page of 40 products:           best %.3f s\n", first_page);
    std::printf("prices page, page 20:                             best %.3f s\n", later_page);
    std::printf("prices page with a search:                        best %.3f s\n", search_page);
}
