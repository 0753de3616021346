// The annual report over a 100,000-row ledger, next to the floor: the same yearly totals from
// one SQL aggregate over the same rows. Then the same report after 200,000 older rows join the
// ledger: the year's rows are unchanged, so its time should be too.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>

#include "bench_profile.hpp"
#include "insights/reports.hpp"
#include "timing.hpp"

namespace {

// Rows rotate through five years, so 100,000 rows put 20,000 in each of 2022 to 2026; the reported
// year 2025 gets the rows where i % 5 is 3.
constexpr int ROWS = 100000;
constexpr int OLDER_ROWS = 200000;

}  // namespace

int main() {
    using namespace quorvanta;
    bench::BenchProfile profile;
    auto db = profile.db();
    std::mt19937 random(5);
    // The inserts take these ids in turn by i % categories.size(), so at least one active category
    // must exist.
    const auto categories = db->query("SELECT id FROM categories WHERE active = 1");
    // Rows i of a ledger spread over five years from `first_year`.
    auto insert_rows = [&](int count, int first_year) {
        for (int i = 0; i < count; ++i) {
            // Row 8 from 2022 gets 2025-02-09: 8 % 5 is 3, 8 / 7 is 1 and 8 % 28 is 8. Days stop
            // at 28, so the date exists in every month.
            const int year = first_year + i % 5;
            char date[16];
            std::snprintf(date, sizeof date, "%04d-%02d-%02d", year, 1 + (i / 7) % 12, 1 + i % 28);
            const bool income = i % 20 == 0;
            // The cast makes the unsigned random value signed before -1 is applied, so an expense
            // of 1 to 40,000 cents comes out negative.
            const std::int64_t cents =
                (income ? 1 : -1) * static_cast<std::int64_t>(1 + random() % 40000);
            db->execute(R"sql(
                INSERT INTO transactions (posted_date, merchant, amount_cents, category_id,
                                          source)
                VALUES (:date, :merchant, :cents, :category, 'manual'))sql",
                        {{":date", date},
                         {":merchant", "Merchant " + std::to_string(i % 700)},
                         {":cents", cents},
                         {":category", categories[i % categories.size()][0]}});
        }
    };
    // One transaction spans the whole fill; otherwise SQLite would commit after each insert.
    db->begin_immediate();
    insert_rows(ROWS, 2022);
    for (int m = 1; m <= 11; ++m) {
        char month[8];
        std::snprintf(month, sizeof month, "2025-%02d", m);
        db->execute("INSERT INTO month_reconciliations (month) VALUES (:m)", {{":m", month}});
    }
    db->commit();

    std::int64_t check = 0;
    const double report = bench::best_of_three([&] {
        const auto result = insights::annual_report(*db, 2025);
        check = static_cast<std::int64_t>(result.months.size());
    });
    // Zero-padded ISO dates sort as text in calendar order, so BETWEEN selects the year, and the
    // first seven characters give the month: 2025-02-09 becomes 2025-02.
    const double aggregate = bench::best_of_three([&] {
        db->query(R"sql(
            SELECT substr(posted_date, 1, 7) AS month, category_id,
                   SUM(CASE WHEN amount_cents > 0 THEN amount_cents ELSE 0 END),
                   SUM(CASE WHEN amount_cents < 0 THEN -amount_cents ELSE 0 END)
            FROM transactions
            WHERE posted_date BETWEEN '2025-01-01' AND '2025-12-31' AND duplicate_of_id IS NULL
            GROUP BY month, category_id)sql");
    });
    std::printf("annual report, %d-row ledger (%lld months): best %.3f s\n", ROWS,
                static_cast<long long>(check), report);
    std::printf("one SQL aggregate over the same year:      best %.3f s  (%.1fx)\n", aggregate,
                report / aggregate);

    db->begin_immediate();
    // Four passes from 2000, 2005, 2010 and 2015 add 50,000 rows each and end in 2019. The divisor
    // 4 must match the number of passes, or the printed total is off.
    for (int first_year = 2000; first_year < 2020; first_year += 5) {
        insert_rows(OLDER_ROWS / 4, first_year);
    }
    db->commit();
    const double larger = bench::best_of_three([&] { insights::annual_report(*db, 2025); });
    std::printf("annual report, %d-row ledger, same year:  best %.3f s  (%.2fx the %d-row)\n",
                ROWS + OLDER_ROWS, larger, larger / report, ROWS);
}
