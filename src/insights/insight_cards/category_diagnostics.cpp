/*
 * Turns a year's report into per-category diagnostics and compares grocery prices around a peak
 * month. For a category, the closed months become a series of amounts and counts; medians give the
 * typical month, the largest amount gives the peak, and ratios between the two pick the driver
 * text and decide whether the peak is a material outlier. Only an outlier leads to database reads,
 * which list the peak month's largest expense allocations and describe them by receipt items or
 * note. The grocery part works on the observations passed in and reads no database. No state is
 * kept between calls, and the results turn themselves into JSON with absent ratios as null.
 */
#include "insights/insight_cards/category_diagnostics.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "core/rounding.hpp"
#include "core/text.hpp"
#include "insights/insight_cards/insight_text.hpp"
#include "ledger/matching/normalization.hpp"
#include "ledger/transactions/transaction_splits.hpp"

namespace quorvanta::insights {

namespace {

/// Peak transactions listed per outlier, item names per transaction and their lengths.
constexpr int CONTRIBUTOR_LIMIT = 8;
constexpr std::size_t ITEM_NAMES = 3;
constexpr std::size_t ITEM_NAME_LENGTH = 80;
// Applies only to the fallback, when a transaction yields no usable item name.
constexpr std::size_t NOTE_LENGTH = 180;
/// A material outlier: enough closed months, a real typical month and a large, relative rise.
constexpr std::size_t OUTLIER_MONTHS = 3;
constexpr std::int64_t OUTLIER_TYPICAL_CENTS = 1000;
// A floor for the rise: once the typical month exceeds 20000 cents, half of it is the larger bound
// and takes over.
constexpr std::int64_t OUTLIER_DIFFERENCE_CENTS = 10000;
constexpr double OUTLIER_RATIO = 1.5;
constexpr double DRIVER_RATIO = 1.3;
/// A grocery price increase: at least 10 cents and 10% above the prior median.
constexpr std::int64_t INCREASE_MILLICENTS = 10000;
constexpr double INCREASE_RATE = 0.1;
constexpr std::size_t INCREASES_SHOWN = 5;

// Writes an absent value as an explicit null, so the key stays present in the output.
nlohmann::json optional_json(const std::optional<double>& v) {
    return v ? nlohmann::json(*v) : nlohmann::json();
}

// A zero or negative base gives no ratio rather than an infinite or sign-flipped one; callers must
// treat the empty result as "not comparable".
std::optional<double> ratio(double numerator, double denominator) {
    if (denominator <= 0) return std::nullopt;
    return numerator / denominator;
}

// Names what set the peak month apart. With a typical count of 2 and a peak of 3 the count ratio
// is 1.5, and with a ticket ratio of 1.1 only the first reaches 1.3, so the answer is more
// transaction activity.
std::string driver_of(const std::optional<double>& count_ratio,
                      const std::optional<double>& ticket_ratio, std::int64_t peak_count,
                      std::int64_t typical_count) {
    if (count_ratio && ticket_ratio) {
        const bool more = *count_ratio >= DRIVER_RATIO;
        const bool larger = *ticket_ratio >= DRIVER_RATIO;
        if (more && larger) return "More transactions and a larger average transaction";
        if (more) return "More transaction activity";
        if (larger) return "A larger average transaction";
        return "A different mix of transactions";
    }
    // Reached when the typical count or typical ticket is zero, so at least one ratio is missing
    // and only the raw counts can be compared.
    if (peak_count > typical_count) return "More transaction activity";
    return "An intermittent or one-time transaction";
}

// Joins the names of the costliest linked receipt items, falling back to the note when none is
// usable. The result may be empty if the note is too.
std::string contributor_description(Db& db, std::int64_t transaction_id, const std::string& note) {
    std::vector<Row> items = ledger::linked_receipt_items(db, transaction_id);
    std::stable_sort(items.begin(), items.end(), [](const Row& a, const Row& b) {
        if (a.integer("line_total_cents") != b.integer("line_total_cents")) {
            return a.integer("line_total_cents") > b.integer("line_total_cents");
        }
        // The id settles equal line totals, so the same items give the same text on each run.
        return a.integer("id") < b.integer("id");
    });
    std::vector<std::string> names;
    for (const Row& item : items) {
        // The limit counts accepted names, so blank and repeated items don't use up a place.
        if (names.size() == ITEM_NAMES) break;
        const std::string raw = item.text("raw_name");
        if (text::trim(raw).empty()) continue;
        const std::string name = text::cut(ledger::display_product_name(raw), ITEM_NAME_LENGTH);
        // Duplicates are compared after display formatting and cutting, so two raw names that end
        // up looking alike are listed once.
        if (name.empty() || std::find(names.begin(), names.end(), name) != names.end()) continue;
        names.push_back(name);
    }
    if (names.empty()) return text::cut(text::collapse_whitespace(note), NOTE_LENGTH);
    std::string joined;
    for (const auto& name : names) joined += (joined.empty() ? "" : " · ") + name;
    return joined;
}

}  // namespace

nlohmann::json PeakContributor::to_json() const {
    return {{"transaction_id", transaction_id},
            {"category", category},
            {"date", date},
            {"merchant", merchant},
            {"merchant_raw", merchant_raw},
            {"amount_cents", amount_cents},
            {"share", optional_json(share)},
            {"description", description},
            {"source", "transaction:" + std::to_string(transaction_id)}};
}

nlohmann::json CategoryDiagnostic::to_json() const {
    // Created as an array up front, so a category without contributors gives an empty list and not
    // null.
    nlohmann::json list = nlohmann::json::array();
    for (const auto& c : contributors) list.push_back(c.to_json());
    return {{"category", category},
            {"essential", essential},
            {"typical_monthly_cents", typical_monthly_cents},
            {"typical_transaction_count", typical_transaction_count},
            {"typical_transaction_cents", typical_transaction_cents},
            {"peak_month", peak_month},
            {"peak_name", peak_name},
            {"peak_cents", peak_cents},
            {"peak_transaction_count", peak_transaction_count},
            {"peak_transaction_cents", peak_transaction_cents},
            {"peak_difference_cents", peak_difference_cents},
            {"peak_ratio", optional_json(peak_ratio)},
            {"count_ratio", optional_json(count_ratio)},
            {"ticket_ratio", optional_json(ticket_ratio)},
            {"driver", driver},
            {"material_outlier", material_outlier},
            {"source", source},
            {"contributors", list},
            {"top_contributor_share", optional_json(top_contributor_share)}};
}

nlohmann::json GroceryPriceDrivers::to_json() const {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& p : price_increases) {
        list.push_back({{"product", p.product},
                        {"unit", p.unit},
                        {"peak_price_millicents", p.peak_price_millicents},
                        {"prior_price_millicents", p.prior_price_millicents},
                        {"change_rate", optional_json(p.change_rate)},
                        {"source", "price:" + p.product + ":" + p.unit}});
    }
    return {{"comparable_products", comparable_products},
            {"price_increases", list},
            {"source", source}};
}

std::vector<PeakContributor> _category_peak_contributors(Db& db, const std::string& category,
                                                         const std::string& month,
                                                         std::int64_t category_total_cents) {
    // The report_rows part must come first because the shared allocation text is appended after it
    // and the final SELECT reads the allocations. The left join keeps transactions without a
    // category in that first step. Expenses are stored as negative amounts, hence the sign filter
    // and the ordering by magnitude; date and id settle ties, so the limit cuts at a repeatable
    // place.
    const std::string sql = "WITH report_rows AS (" + std::string(R"sql(
            SELECT t.id AS id, t.posted_date AS posted_date, t.amount_cents AS amount_cents,
                   c.name AS category_name, )sql") +
                            std::string(REPORTING_KIND_SQL) + R"sql( AS kind
            FROM transactions AS t LEFT JOIN categories AS c ON c.id = t.category_id
            WHERE t.duplicate_of_id IS NULL AND t.posted_date >= :start
              AND t.posted_date < :end), )sql" +
                            std::string(REPORT_ALLOCATION_CTES) + R"sql(
        SELECT a.transaction_id, a.posted_date, a.amount_cents, t.merchant, t.notes
        FROM report_allocations AS a JOIN transactions AS t ON t.id = a.transaction_id
        WHERE a.category_name = :category AND a.kind = 'expense' AND a.amount_cents < 0
        ORDER BY abs(a.amount_cents) DESC, a.posted_date, a.transaction_id
        LIMIT :limit)sql";
    // Needs a YYYY-MM month, since std::stoi throws on text without leading digits.
    const int year = std::stoi(month.substr(0, 4));
    const int number = std::stoi(month.substr(5, 2));
    // First month after the range, which excludes its end: 2024-12 gives 2025-01, 2024-08 gives
    // 2024-09 with the zero kept, and 2024-09 gives 2024-10. The padding matters because the dates
    // are compared as text.
    const std::string end =
        number == 12 ? std::to_string(year + 1) + "-01"
                     : month.substr(0, 5) + (number < 9 ? "0" : "") + std::to_string(number + 1);
    std::vector<PeakContributor> contributors;
    for (const Row& row : db.query(sql, {{":start", month + "-01"},
                                         {":end", end + "-01"},
                                         {":category", category},
                                         {":limit", CONTRIBUTOR_LIMIT}})) {
        PeakContributor c;
        c.transaction_id = row.integer("transaction_id");
        c.category = category;
        c.date = row.text("posted_date");
        c.merchant_raw = row.text("merchant");
        c.merchant = ledger::display_merchant_name(c.merchant_raw);
        // Flips the stored negative expense into a positive magnitude; the SQL filter guarantees
        // it is above zero.
        c.amount_cents = -row.integer("amount_cents");
        // The share stays empty without a positive total. An allocation of 4500 in a total of
        // 18000 gives 0.25.
        if (category_total_cents > 0) {
            c.share =
                static_cast<double>(c.amount_cents) / static_cast<double>(category_total_cents);
        }
        c.description = contributor_description(db, c.transaction_id, row.text("notes"));
        contributors.push_back(std::move(c));
    }
    return contributors;
}

std::map<std::string, CategoryDiagnostic> _category_spending_diagnostics(
    Db& db, const AnnualReport& report, const std::vector<const ReportMonth*>& closed_months,
    const std::map<std::string, bool>& essential) {
    std::map<std::string, CategoryDiagnostic> diagnostics;
    for (std::size_t index = 0; index < report.categories.size(); ++index) {
        const std::string& name = report.categories[index];
        struct Point {
            const ReportMonth* month;
            std::int64_t amount;
            std::int64_t count;
        };
        std::vector<Point> points;
        bool any = false;
        // A closed month without a cell for this category still adds a zero point, so quiet months
        // pull the typical amount and count down.
        for (const ReportMonth* month : closed_months) {
            std::int64_t amount = 0, count = 0;
            for (const auto& cell : month->categories) {
                if (cell.name == name) {
                    amount = cell.amount;
                    count = cell.transaction_count;
                    break;
                }
            }
            points.push_back({month, amount, count});
            any = any || amount > 0;
        }
        // Categories whose amounts are all zero or negative get no entry. Passing this test also
        // means `points` is not empty, which front() below relies on.
        if (!any) continue;
        CategoryDiagnostic d;
        d.category = name;
        const auto flag = essential.find(name);
        d.essential = flag != essential.end() && flag->second;
        std::vector<std::int64_t> amounts, counts;
        std::vector<double> tickets;
        // Points into `points`, which must not grow from here on. The strict comparison below
        // keeps the earlier of two equal peaks, in the order of `closed_months`.
        const Point* peak = &points.front();
        for (const auto& p : points) {
            amounts.push_back(p.amount);
            counts.push_back(p.count);
            // Unlike amounts and counts, tickets skip quiet months. Months of 0 in 0, 6000 in 2
            // and 5000 in 1 transactions give a typical amount of 5000 and a typical count of 1,
            // but a typical ticket of 4000, the median of 3000 and 5000.
            if (p.amount > 0 && p.count > 0) {
                tickets.push_back(static_cast<double>(p.amount) / static_cast<double>(p.count));
            }
            if (p.amount > peak->amount) peak = &p;
        }
        d.typical_monthly_cents = rounded_median(amounts);
        d.typical_transaction_count = rounded_median(counts);
        d.typical_transaction_cents = tickets.empty() ? 0 : round_half_even(median(tickets));
        d.peak_month = peak->month->key;
        d.peak_name = peak->month->name;
        d.peak_cents = peak->amount;
        d.peak_transaction_count = peak->count;
        // A divisor of at least 1 avoids dividing by zero when the peak month has an amount but no
        // counted transactions.
        d.peak_transaction_cents = static_cast<std::int64_t>(
            divide_half_even(peak->amount, std::max<std::int64_t>(peak->count, 1)));
        d.peak_difference_cents = d.peak_cents - d.typical_monthly_cents;
        d.peak_ratio =
            ratio(static_cast<double>(d.peak_cents), static_cast<double>(d.typical_monthly_cents));
        d.count_ratio = ratio(static_cast<double>(d.peak_transaction_count),
                              static_cast<double>(d.typical_transaction_count));
        d.ticket_ratio = ratio(static_cast<double>(d.peak_transaction_cents),
                               static_cast<double>(d.typical_transaction_cents));
        d.driver = driver_of(d.count_ratio, d.ticket_ratio, d.peak_transaction_count,
                             d.typical_transaction_count);
        const std::int64_t half_typical =
            static_cast<std::int64_t>(divide_half_even(d.typical_monthly_cents, 2));
        // All conditions must hold. A typical month of 8000 needs a rise of 10000, so a peak of
        // 18000; one of 40000 needs half of itself, so a peak of 60000, which is also a ratio of
        // 1.5. The ratio is tested for presence before it is read.
        d.material_outlier =
            points.size() >= OUTLIER_MONTHS && d.typical_monthly_cents >= OUTLIER_TYPICAL_CENTS &&
            d.peak_difference_cents >= std::max(OUTLIER_DIFFERENCE_CENTS, half_typical) &&
            d.peak_ratio && *d.peak_ratio >= OUTLIER_RATIO;
        d.source = "insights:category:" + std::to_string(report.year) + ":" + name;
        if (d.material_outlier) {
            // Needs the peak month and amount set above; the peak amount becomes the total for
            // each share.
            d.contributors = _category_peak_contributors(db, name, d.peak_month, d.peak_cents);
            if (!d.contributors.empty()) {
                double share = 0;
                // Contributors arrive largest first, so this adds up to three top shares: 0.4,
                // 0.25 and 0.1 make 0.75.
                for (std::size_t i = 0; i < d.contributors.size() && i < 3; ++i) {
                    share += d.contributors[i].share.value_or(0);
                }
                d.top_contributor_share = share;
            }
        }
        diagnostics.emplace(name, std::move(d));
    }
    return diagnostics;
}

// Groups prices by product and unit, so the same product sold in different units is never
// compared. A peak month that is not among the closed ones yields no comparable products.
GroceryPriceDrivers _grocery_price_drivers(const std::vector<PriceObservation>& observations,
                                           const std::string& peak_month,
                                           const std::vector<std::string>& closed) {
    GroceryPriceDrivers drivers;
    drivers.source = "insights:grocery-prices:" + peak_month;
    const std::set<std::string> months(closed.begin(), closed.end());
    struct Prices {
        std::vector<double> peak;
        std::vector<std::int64_t> prior;
    };
    std::map<std::pair<std::string, std::string>, Prices> pairs;
    for (const auto& o : observations) {
        const std::string month = o.date.substr(0, 7);
        if (!months.count(month)) continue;
        Prices& prices = pairs[{o.product, o.unit}];
        // Repeats a price by its occurrences, which weights both the mean and the median. Months
        // after the peak are left out, and YYYY-MM text sorts by time, so a plain comparison is
        // enough.
        for (std::int64_t i = 0; i < o.occurrences; ++i) {
            if (month == peak_month) {
                prices.peak.push_back(static_cast<double>(o.price_millicents));
            } else if (month < peak_month) {
                prices.prior.push_back(o.price_millicents);
            }
        }
    }
    for (const auto& [key, prices] : pairs) {
        if (prices.peak.empty() || prices.prior.empty()) continue;
        // Counted before the thresholds, so it includes products whose price held steady or fell.
        ++drivers.comparable_products;
        Int128 sum = 0;
        for (double p : prices.peak) sum += static_cast<std::int64_t>(p);
        // The peak side is a mean, the prior side a median. Peak prices of 450000, 450000 and
        // 480000 average 460000; against prior prices of 390000, 400000 and 420000, with a median
        // of 400000, the change is 60000 and the rate 0.15, so the product is kept.
        const auto peak = static_cast<std::int64_t>(
            divide_half_even(sum, static_cast<Int128>(prices.peak.size())));
        const std::int64_t prior = rounded_median(prices.prior);
        const std::int64_t change = peak - prior;
        std::optional<double> rate;
        if (prior > 0) rate = static_cast<double>(change) / static_cast<double>(prior);
        // Both the absolute and the relative rise must be met. A prior price of zero has no rate
        // and is dropped here, so the sort below can read each rate without a check.
        if (change < INCREASE_MILLICENTS || !rate || *rate < INCREASE_RATE) continue;
        drivers.price_increases.push_back({key.first, key.second, peak, prior, rate});
    }
    std::stable_sort(drivers.price_increases.begin(), drivers.price_increases.end(),
                     [](const PriceIncrease& a, const PriceIncrease& b) {
                         if (*a.change_rate != *b.change_rate)
                             return *a.change_rate > *b.change_rate;
                         // Equal rates are ordered by name regardless of case; any remaining tie
                         // keeps the product and unit order of the map, because the sort is
                         // stable.
                         return text::casefold(a.product) < text::casefold(b.product);
                     });
    // Cut only after sorting, so the steepest rises remain.
    if (drivers.price_increases.size() > INCREASES_SHOWN) {
        drivers.price_increases.resize(INCREASES_SHOWN);
    }
    return drivers;
}

}  // namespace quorvanta::insights
