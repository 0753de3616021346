// Categorising a year of imports against a large curated ledger: 90,000 curated rows (hand-made,
// receipt, workbook and owner-categorised bank rows over five years) and 10,000 uncategorised
// bank rows of the last year in a throwaway profile, timed through
// categorize_uncategorized_imports (which builds the categoriser first). Prints the figures.
//
// Usage: categorizer_bench [curated rows] [imported rows]

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench_profile.hpp"
#include "core/db.hpp"
#include "ledger/categories/categories.hpp"
#include "ledger/categories/categorizer.hpp"

using namespace quorvanta;

namespace {

/// A merchant as banks describe it, with its category and usual amount.
struct Merchant {
    // Used as the middle of the generated text; describe() may put a prefix before it and a store
    // number and city after it.
    const char* description;
    // Given to curated rows only; imported rows drop it and leave the choice to the categoriser.
    const char* category;
    std::int64_t typical_cents;  ///< negative for money out
    // When true, describe() also leaves out the store number and city, so rows of such a merchant
    // vary only in prefix, date and source.
    bool fixed_amount;           ///< subscriptions and bills repeat the same amount
};

// Each entry is equally likely to be drawn, so the number of entries in a category sets its share
// of the rows. Adding, removing or reordering entries changes the generated data, and with it the
// comparability of figures between runs.
const Merchant MERCHANTS[] = {
    {"SHELL OIL", "Gas", -4200, false},
    {"EXXONMOBIL", "Gas", -3900, false},
    {"CHEVRON", "Gas", -4500, false},
    {"SPEEDWAY", "Gas", -3600, false},
    {"KWIK TRIP", "Gas", -3300, false},
    {"CIRCLE K", "Gas", -2900, false},
    {"SUNOCO", "Gas", -4100, false},
    {"WAWA", "Gas", -2500, false},
    {"COSTCO GAS", "Gas", -5200, false},
    {"BP#", "Gas", -4000, false},
    {"KROGER", "Groceries", -8700, false},
    {"TRADER JOE S", "Groceries", -6400, false},
    {"WHOLE FOODS MARKET", "Groceries", -7200, false},
    {"SAFEWAY", "Groceries", -6900, false},
    {"ALDI", "Groceries", -5100, false},
    {"PUBLIX SUPER MARKETS", "Groceries", -7700, false},
    {"WEGMANS", "Groceries", -9100, false},
    {"SPROUTS FARMERS MARKET", "Groceries", -5600, false},
    {"HEB GROCERY", "Groceries", -8200, false},
    {"FOOD LION", "Groceries", -6100, false},
    {"MEIJER", "Groceries", -7400, false},
    {"WINCO FOODS", "Groceries", -6600, false},
    {"HARRIS TEETER", "Groceries", -7000, false},
    {"COSTCO WHSE", "Groceries", -15400, false},
    {"SAMS CLUB", "Groceries", -12100, false},
    {"TST* CHIPOTLE", "Eating Out", -1350, false},
    {"STARBUCKS STORE", "Eating Out", -650, false},
    {"DUNKIN", "Eating Out", -520, false},
    {"MCDONALD S", "Eating Out", -890, false},
    {"PANERA BREAD", "Eating Out", -1420, false},
    {"SQ *BLUE BOTTLE COFFEE", "Eating Out", -720, false},
    {"SQ *JOE S PIZZA", "Eating Out", -2300, false},
    {"DOORDASH*THAI BASIL", "Eating Out", -3400, false},
    {"UBER EATS", "Eating Out", -2900, false},
    {"GRUBHUB*SUSHI ZEN", "Eating Out", -4100, false},
    {"TACO BELL", "Eating Out", -980, false},
    {"CHICK-FIL-A", "Eating Out", -1150, false},
    {"SHAKE SHACK", "Eating Out", -1870, false},
    {"OLIVE GARDEN", "Eating Out", -5600, false},
    {"FIVE GUYS", "Eating Out", -1690, false},
    {"SWEETGREEN", "Eating Out", -1450, false},
    {"TST* LUCKY DUMPLING", "Eating Out", -3800, false},
    {"NOODLES & COMPANY", "Eating Out", -1250, false},
    {"BUFFALO WILD WINGS", "Eating Out", -4700, false},
    {"DOMINO S", "Eating Out", -2200, false},
    {"AMZN MKTP US", "Home", -3500, false},
    {"AMAZON.COM", "Home", -4200, false},
    {"TARGET", "Home", -6100, false},
    {"HOME DEPOT", "Home", -8900, false},
    {"LOWE S", "Home", -7600, false},
    {"IKEA", "Home", -14500, false},
    {"BED BATH & BEYOND", "Home", -5200, false},
    {"WAYFAIR", "Home", -18900, false},
    {"ACE HARDWARE", "Home", -2700, false},
    {"CRATE & BARREL", "Home", -9800, false},
    {"WALGREENS", "Health", -2300, false},
    {"CVS/PHARMACY", "Medication", -1800, false},
    {"RITE AID", "Medication", -1600, false},
    {"KAISER PERMANENTE", "Health", -3000, true},
    {"QUEST DIAGNOSTICS", "Health", -4500, false},
    {"ONE MEDICAL", "Health", -19900, true},
    {"DELTA DENTAL", "Health", -5500, false},
    {"NETFLIX.COM", "Entertainment", -1549, true},
    {"SPOTIFY USA", "Entertainment", -1099, true},
    {"HULU", "Entertainment", -1799, true},
    {"DISNEY PLUS", "Entertainment", -1399, true},
    {"AMC THEATRES", "Entertainment", -3200, false},
    {"STEAMGAMES.COM", "Entertainment", -2999, false},
    {"TICKETMASTER", "Entertainment", -12800, false},
    {"REGAL CINEMAS", "Entertainment", -2800, false},
    {"AUDIBLE", "Entertainment", -1495, true},
    {"NINTENDO AMERICA", "Entertainment", -5999, false},
    {"COMCAST XFINITY", "Internet", -8999, true},
    {"VERIZON WIRELESS", "Phone Bill", -11200, true},
    {"T-MOBILE", "Phone Bill", -9500, true},
    {"AT&T", "Phone Bill", -8500, true},
    {"PG&E", "Utilities", -14200, false},
    {"CITY WATER DEPT", "Utilities", -6300, false},
    {"DUKE ENERGY", "Utilities", -12800, false},
    {"CON EDISON", "Utilities", -9900, false},
    {"WASTE MANAGEMENT", "Utilities", -4500, true},
    {"STATE FARM INSURANCE", "Insurance", -18700, true},
    {"GEICO AUTO", "Insurance", -13300, true},
    {"PROGRESSIVE INS", "Insurance", -14100, true},
    {"HOMELOANSERV MORTGAGE", "Mortgage + HOA", -215000, true},
    {"OAKWOOD HOA DUES", "Mortgage + HOA", -32500, true},
    {"JIFFY LUBE", "Auto", -8900, false},
    {"DISCOUNT TIRE", "Auto", -61200, false},
    {"AUTOZONE", "Auto", -3400, false},
    {"DMV REGISTRATION", "Auto", -18500, false},
    {"VALVOLINE INSTANT OIL", "Auto", -7900, false},
    {"UBER *TRIP", "Auto", -2100, false},
    {"LYFT *RIDE", "Auto", -1800, false},
    {"OLD NAVY", "Clothes", -4600, false},
    {"GAP", "Clothes", -5800, false},
    {"NORDSTROM", "Clothes", -12400, false},
    {"H&M", "Clothes", -3900, false},
    {"UNIQLO", "Clothes", -4900, false},
    {"TJ MAXX", "Clothes", -4100, false},
    {"ZAPPOS.COM", "Clothes", -8900, false},
    {"REI", "Clothes", -11200, false},
    {"COURSERA", "Education", -4900, true},
    {"BARNES & NOBLE", "Education", -2600, false},
    {"KUMON LEARNING", "Education", -18000, true},
    {"DELTA AIR LINES", "Vacation", -38900, false},
    {"UNITED AIRLINES", "Vacation", -42100, false},
    {"MARRIOTT HOTELS", "Vacation", -24500, false},
    {"AIRBNB", "Vacation", -61200, false},
    {"HERTZ RENT A CAR", "Vacation", -33400, false},
    {"ETSY.COM", "Gift", -3600, false},
    {"1-800-FLOWERS", "Gift", -6900, false},
    {"HALLMARK", "Gift", -1200, false},
    {"IRS USATAXPYMT", "Tax", -125000, false},
    {"STATE TAX BOARD", "Tax", -48000, false},
    {"OPENTABLE*CAFE LUNA", "Dates", -11200, false},
    {"ACME CORP PAYROLL", "Income", 385000, true},
    {"GLOBEX DIRECT DEP", "Income", 212000, true},
    {"INTEREST PAYMENT", "Income", 1200, false},
    {"AMAZON REFUND", "Refunds", 3100, false},
    {"TARGET RETURN", "Refunds", 2700, false},
    {"VENMO CASHOUT", "Transfers", 8000, false},
    {"ONLINE TRANSFER TO SAVINGS", "Transfers", -50000, false},
};

/// Where a card was used; banks append it, so every city makes another merchant key.
const char* CITIES[] = {
    "HOUSTON TX",  "AUSTIN TX",  "DALLAS TX",   "DENVER CO",  "BOULDER CO",   "SEATTLE WA",
    "PORTLAND OR", "OAKLAND CA", "SAN JOSE CA", "CHICAGO IL", "EVANSTON IL",  "MADISON WI",
    "ATLANTA GA",  "RALEIGH NC", "DURHAM NC",   "BOSTON MA",  "CAMBRIDGE MA", "NEW YORK NY",
    "BROOKLYN NY", "NEWARK NJ",  "PHOENIX AZ",  "TEMPE AZ",   "MIAMI FL",     "ORLANDO FL",
};

// Repeating the empty string is a weighting: three of the seven entries are empty, so about 43% of
// descriptions start directly with the merchant. The other entries end in a space because
// describe() appends the name without adding one.
const char* PREFIXES[] = {
    "", "", "", "POS PURCHASE ", "DEBIT CARD PURCHASE ", "CHECKCARD ", "PREAUTHORIZED DEBIT "};

// Takes days counted from 1970-01-01, the epoch of sys_days: 0 gives 1970-01-01 and 18628 gives
// 2021-01-01. The calendar conversion takes care of leap years, so callers can do plain integer
// arithmetic on days.
std::string date_text(int day_number) {
    using namespace std::chrono;
    const year_month_day date{sys_days{days{day_number}}};
    char out[16];
    std::snprintf(out, sizeof out, "%04d-%02u-%02u", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
    return out;
}

/// A bank description of the merchant: an optional prefix, the name, a store
/// number and, for card purchases, a city.
std::string describe(const Merchant& m, std::mt19937& random) {
    std::string text = PREFIXES[random() % std::size(PREFIXES)];
    text += m.description;
    if (!m.fixed_amount) {
        // The remainder runs from 0 to 9899, so store numbers run from 100 to 9999. One merchant
        // therefore appears under many different texts.
        text += " #" + std::to_string(100 + random() % 9900);
        // Three in four of these rows name a city. Of those, a third draw from the whole list and
        // the rest from its first three entries, so these three together get about 71% (2/3 plus
        // 1/3 of 3/24). The order of CITIES therefore matters: its first three entries are the
        // frequent ones.
        if (random() % 4 != 0) {
            text += " ";
            // Most households shop in a few places; some charges come from anywhere.
            text += CITIES[random() % 3 == 0 ? random() % std::size(CITIES) : random() % 3];
        }
    }
    return text;
}

// Varies the amount around the typical one and keeps its sign. For -4200 the magnitude is 4200,
// the spread 2101 and the lowest value 4200 - 1050 = 3150; adding 0 to 2100 gives 3150 to 5250,
// returned as -3150 to -5250.
std::int64_t amount_for(const Merchant& m, std::mt19937& random) {
    if (m.fixed_amount) return m.typical_cents;
    const std::int64_t typical = m.typical_cents < 0 ? -m.typical_cents : m.typical_cents;
    // The added 1 keeps the divisor of the remainder below above zero, even for a typical amount
    // of 0 or 1.
    const std::int64_t spread = typical / 2 + 1;
    std::int64_t cents = typical - spread / 2 + static_cast<std::int64_t>(random() % spread);
    // Keeps a generated amount from being zero. A typical amount of 0 would get there: its spread
    // is 1, the draw adds 0, and the result is raised to one cent.
    if (cents < 1) cents = 1;
    return m.typical_cents < 0 ? -cents : cents;
}

// Returns a reference into the static table, so it stays valid for the whole run and nothing is
// copied.
const Merchant& pick_merchant(std::mt19937& random) {
    return MERCHANTS[random() % std::size(MERCHANTS)];
}

// The steady clock never jumps when the system time is adjusted, so a measured interval cannot
// come out negative.
double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    // Arguments are positional, so the imported count can only be given after the curated one.
    // Text that does not start with a number reads as 0, which seeds no rows of that kind.
    const int curated_rows = argc > 1 ? std::atoi(argv[1]) : 90000;
    const int imported_rows = argc > 2 ? std::atoi(argv[2]) : 10000;

    bench::BenchProfile profile;
    // Declared after the profile and so destroyed before it, which closes this connection before
    // the folder is removed.
    auto db = profile.db();
    // The fixed seed repeats the same draws on every run. All helpers share this one generator, so
    // an extra draw anywhere changes every row after it.
    std::mt19937 random(20260304);

    const auto seeding = std::chrono::steady_clock::now();
    // One transaction spans the whole seeding, categories included, so SQLite does not have to
    // commit each row separately.
    db->begin_immediate();
    // Curated history spreads over five years; imports cover the last year, so
    // they meet history rows of the same amount and merchant where bills and habits repeat.
    const int first_day = static_cast<int>(
        std::chrono::sys_days{std::chrono::year{2021} / 1 / 1}.time_since_epoch().count());
    // Leap days are not counted: 1825 days from 2021-01-01 end on 2025-12-30.
    const int history_days = 5 * 365;
    // The last 365 of those days, 2024-12-31 to 2025-12-30. Curated rows can fall in this year
    // too, so the two sets overlap in time.
    const int import_start = first_day + history_days - 365;
    // The four sources are equally likely, so about a quarter of the curated rows, some 22,500 of
    // the default 90,000, are bank rows that also need an event below.
    const char* curated_sources[] = {"manual", "receipt", "workbook:Budget 2021-2024.xlsx",
                                     "chase:activity.csv"};
    // Runs on across curated and imported rows, so each external_id is distinct, starting at
    // csv:bench-1.
    int external = 0;
    // Curated rows come first, then imported ones: by default i from 0 to 89,999 is curated and
    // 90,000 to 99,999 imported. Within each part dates are random, so rows are not inserted in
    // date order.
    for (int i = 0; i < curated_rows + imported_rows; ++i) {
        const bool imported = i >= curated_rows;
        const Merchant& merchant = pick_merchant(random);
        const int day = imported ? import_start + static_cast<int>(random() % 365)
                                 : first_day + static_cast<int>(random() % history_days);
        // Imported rows share their source with some curated rows, so the source alone does not
        // tell them apart; the category does.
        const std::string source = imported
                                       ? "chase:activity.csv"
                                       : curated_sources[random() % std::size(curated_sources)];
        // Stays empty for imported rows, which is what makes them uncategorised.
        std::optional<std::int64_t> category;
        if (!imported) category = ledger::get_or_create_category(*db, merchant.category);
        // The braced list is evaluated from left to right, so describe() draws from the generator
        // before amount_for(). Swapping those two entries would change the data.
        db->execute(R"sql(
            INSERT INTO transactions (external_id, posted_date, merchant, amount_cents,
                                      category_id, source)
            VALUES (:external_id, :date, :merchant, :amount, :category_id, :source))sql",
                    {{":external_id", "csv:bench-" + std::to_string(++external)},
                     {":date", date_text(day)},
                     {":merchant", describe(merchant, random)},
                     {":amount", amount_for(merchant, random)},
                     {":category_id", category},
                     {":source", source}});
        // Bank rows become curated history once the owner set their category.
        if (!imported && source == "chase:activity.csv") {
            // The row id must be read before another insert replaces it. Here it is evaluated as
            // an argument, before this second insert runs, so it still names the transaction just
            // added.
            db->execute(R"sql(
                INSERT INTO reconciliation_events (transaction_id, action, details)
                VALUES (:id, 'category_manual', 'bench'))sql",
                        {{":id", db->last_insert_rowid()}});
        }
    }
    // Seeding ends here, so the cost of writing the rows stays out of both timings below.
    db->commit();
    std::printf("seeded %d curated and %d uncategorised rows in %.2f s\n", curated_rows,
                imported_rows, seconds_since(seeding));

    const auto building = std::chrono::steady_clock::now();
    // Built separately to time this step alone and to read the history size. It is not handed to
    // the call below, whose own time includes building a categoriser, so the two figures should
    // not be added together.
    const auto categorizer = ledger::LearnedCategorizer::from_connection(*db);
    std::printf("LearnedCategorizer::from_connection: %zu history rows in %.3f s\n",
                categorizer.history_size(), seconds_since(building));

    const auto running = std::chrono::steady_clock::now();
    const auto counts = ledger::categorize_uncategorized_imports(*db);
    // Read before the rollback, so the time spent undoing changes is not part of the figure.
    const double elapsed = seconds_since(running);
    db->rollback();

    std::printf("categorize_uncategorized_imports: %d reviewed, %d categorized in %.3f s\n",
                counts.reviewed, counts.categorized, elapsed);
    // Breaks the categorised total down by the method that decided each row, which shows whether a
    // change in speed came with a change in results.
    for (const auto& [method, n] : counts.by_method) std::printf("  %s: %d\n", method.c_str(), n);
    return 0;
}
