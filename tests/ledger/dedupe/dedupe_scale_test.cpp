// The batch over a whole ledger of 100,000 rows.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "ledger/dedupe/dedupe.hpp"
#include "ledger/dedupe/dedupe_fixture.hpp"

using namespace quorvanta;
using namespace quorvanta::ledger;
using namespace quorvanta::dedupe_test;

namespace {

// Gives 3650 * 19 = 69350 imported and 3650 * 7 = 25550 curated rows before the planted repeats.
// The last day is 2024-12-28.
constexpr int DAYS = 3650;
constexpr int IMPORTED_PER_DAY = 19;
constexpr int CURATED_PER_DAY = 7;
constexpr int REPEATED_FILE_EVERY = 14;  // one imported row in 14 is in a second file too
constexpr int CURATED_TWIN_EVERY = 5;    // one curated row in 5 has a bank row 0-3 days later

class DedupeScale : public DedupeFixture {
protected:
    /// A merchant name whose key differs clearly from every other one.
    static std::string merchant(int n) {
        // The last digit of n picks the first word, the tens digit the second, and the rest two
        // letters: 1234 gives "Elm Market ma". Names repeat only after 67600 values, well above
        // the 2000 used here. n must not be negative, as it indexes the arrays.
        static const char* const first[] = {"Alder", "Birch",  "Cedar", "Dogwood",  "Elm",
                                            "Fir",   "Ginkgo", "Hazel", "Ironwood", "Juniper"};
        static const char* const second[] = {"Bakery", "Garage",  "Tavern", "Market", "Clinic",
                                             "Studio", "Florist", "Cinema", "Hotel",  "Pharmacy"};
        return std::string(first[n % 10]) + " " + second[(n / 10) % 10] + " " +
               std::string(1, static_cast<char>('a' + (n / 100) % 26)) +
               std::string(1, static_cast<char>('a' + (n / 2600) % 26));
    }

    static std::string date(int day) {
        const std::chrono::year_month_day ymd{
            std::chrono::sys_days{std::chrono::year{2015} / 1 / 1} + std::chrono::days{day}};
        // Ten characters and the terminating null, which is enough for four-digit years.
        char out[11];
        std::snprintf(out, sizeof out, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                      static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
        return out;
    }
};

}  // namespace

TEST_F(DedupeScale, AWholeLedgerOfAHundredThousandRowsIsLinkedInOneRun) {
    // Every amount is unique except for the planted repeats, so the expected counts are exact.
    std::int64_t next_amount = 1000;
    int repeated = 0;
    int twins = 0;
    int rows = 0;
    for (int day = 0; day < DAYS; ++day) {
        const std::string year = date(day).substr(0, 4);
        for (int k = 0; k < IMPORTED_PER_DAY; ++k) {
            const int n = day * IMPORTED_PER_DAY + k;
            // Both loops draw from the same counter, so amounts rise by 7 from 1007. Each leaves
            // remainder 6 when divided by 7, so no two of them add up to a third.
            const std::int64_t cents = -(next_amount += 7);
            add(Tx(date(day), merchant(n % 2000), cents)
                    .with_source("chase:" + year + ".csv")
                    .with_account(checking_));
            ++rows;
            // Same day, merchant, amount, account and institution under another file name, so the
            // row is a repeated import. The second file holds far fewer rows than the yearly one,
            // whose rows therefore keep.
            if (n % REPEATED_FILE_EVERY == 0) {
                add(Tx(date(day), merchant(n % 2000), cents)
                        .with_source("chase:" + year + " (1).csv")
                        .with_account(checking_));
                ++repeated;
                ++rows;
            }
        }
        for (int k = 0; k < CURATED_PER_DAY; ++k) {
            const int n = day * CURATED_PER_DAY + k;
            const std::int64_t cents = -(next_amount += 7);
            add(Tx(date(day), merchant((n * 7 + 3) % 2000), cents)
                    .with_source("workbook:budget.xlsx"));
            ++rows;
            // The day check keeps twins inside the ledger's date range and drops the last three
            // days, which leaves 5106 twins.
            if (n % CURATED_TWIN_EVERY == 0 && day + 3 < DAYS) {
                add(Tx(date(day + n % 4), merchant((n * 7 + 3) % 2000), cents)
                        .with_source("ally:" + year + ".csv")
                        .with_account(savings_));
                ++twins;
                ++rows;
            }
        }
    }
    // The total is 69350 + 4954 + 25550 + 5106 = 104960, so changed constants that shrink the
    // ledger below its promised size stop the test here.
    ASSERT_GE(rows, 100000);

    // Times the batch alone, without the inserts. The duration is printed for information and no
    // limit is enforced.
    const auto started = std::chrono::steady_clock::now();
    const DedupeResult result = deduplicate_ledger(*db_);
    const auto seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("deduplicated %d rows in %.2f s\n", rows, seconds);

    // Exact equality catches missed repeats as well as links between unrelated rows.
    EXPECT_EQ(result, counts(repeated, twins, 0));
}
