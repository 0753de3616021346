/*
 * Loads the income transactions of a year's closed months once and uses the same rows for two
 * views: sources grouped by merchant, and totals by month. _income_profile drives both, with
 * source_of turning each merchant's rows into dated pay events and their rhythm. The rows have to
 * stay in date order, because events and gaps are found by comparing neighbours. A closed month
 * without income counts as zero in the monthly figures but is absent from a source's payment
 * counts.
 */
#include "insights/insight_cards/income_profile.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "core/dates.hpp"
#include "core/rounding.hpp"
#include "core/text.hpp"
#include "insights/insight_cards/insight_text.hpp"
#include "ledger/matching/normalization.hpp"

namespace quorvanta::insights {

namespace {

// The date is text in year-month-day form; its first seven characters serve as the month key
// throughout.
struct IncomeRow {
    std::string date;
    std::string merchant;
    std::int64_t cents = 0;
};

// The date range includes January 1 and excludes the next January 1, so no end-of-month logic is
// needed. Rows marked as duplicates are left out. The left join keeps transactions without a
// category, leaving the kind expression to decide whether they are income. Sorting by id within a
// date makes the order repeatable.
std::vector<IncomeRow> income_rows(Db& db, int year, const std::set<std::string>& closed) {
    const std::string sql = std::string(R"sql(
        SELECT t.posted_date, t.merchant, t.amount_cents
        FROM transactions AS t LEFT JOIN categories AS c ON c.id = t.category_id
        WHERE t.duplicate_of_id IS NULL AND t.posted_date >= :start AND t.posted_date < :end
          AND )sql") + std::string(REPORTING_KIND_SQL) +
                            " = 'income' ORDER BY t.posted_date, t.id";
    std::vector<IncomeRow> rows;
    for (const Row& row : db.query(sql, {{":start", std::to_string(year) + "-01-01"},
                                         {":end", std::to_string(year + 1) + "-01-01"}})) {
        const std::string date = row.text("posted_date");
        // The closed months can have gaps, so they are checked here row by row instead of through
        // the date range.
        if (!closed.count(date.substr(0, 7))) continue;
        rows.push_back({date, row.text("merchant"), row.integer("amount_cents")});
    }
    return rows;
}

// Population standard deviation over the mean; none below two values or without a positive mean.
std::optional<double> variation(const std::vector<std::int64_t>& values) {
    if (values.size() < 2) return std::nullopt;
    long double sum = 0;
    for (auto v : values) sum += v;
    const long double mean = sum / values.size();
    if (mean <= 0) return std::nullopt;
    long double squares = 0;
    // For 100 and 300 the mean is 200 and the squared deviations average 10,000, so the root is
    // 100 and the result 0.5.
    for (auto v : values) squares += (v - mean) * (v - mean);
    return static_cast<double>(std::sqrt(squares / values.size()) / mean);
}

// Each limit belongs to the shorter rhythm: a median gap of 14 days is biweekly, 30 is monthly and
// 36 is irregular. No gap at all, as with a single pay date, gives "insufficient history".
std::string cadence_of(std::optional<double> gap) {
    if (!gap) return "insufficient history";
    if (*gap <= 10) return "weekly";
    if (*gap <= 18) return "biweekly";
    if (*gap <= 35) return "monthly";
    return "irregular";
}

// Needs at least one row, since the name, the minimum and the first date are read without a check;
// _income_profile creates a group only when it has a row to put in it.
IncomeSource source_of(const std::string& key, const std::vector<IncomeRow>& rows,
                       std::int64_t closed_income) {
    IncomeSource source;
    source.merchant_key = key;
    // Pay events: one per posting date, rows in date order.
    std::vector<std::pair<std::string, std::int64_t>> events;
    std::vector<std::int64_t> rows_per_event;
    const std::string* shortest = nullptr;
    for (const auto& row : rows) {
        // Compares with the latest event alone, which works because equal dates are adjacent.
        // Deposits of 1,000 and 500 on one date become a single event of 1,500 with a row count of
        // 2.
        if (events.empty() || events.back().first != row.date) {
            events.emplace_back(row.date, 0);
            rows_per_event.push_back(0);
        }
        events.back().second += row.cents;
        ++rows_per_event.back();
        // The shortest spelling among the merged rows becomes the display name. Equal lengths are
        // settled by the alphabetically first, ignoring case, so the choice does not depend on
        // which was posted first.
        if (!shortest || text::length(row.merchant) < text::length(*shortest) ||
            (text::length(row.merchant) == text::length(*shortest) &&
             text::casefold(row.merchant) < text::casefold(*shortest))) {
            shortest = &row.merchant;
        }
    }
    source.name = ledger::display_merchant_name(*shortest);
    std::vector<std::int64_t> amounts;
    for (const auto& [date, cents] : events) {
        amounts.push_back(cents);
        source.total_cents += cents;
    }
    // Without positive closed income there is nothing to measure against, and the share is
    // reported as zero.
    source.share = closed_income > 0 ? static_cast<double>(source.total_cents) /
                                           static_cast<double>(closed_income)
                                     : 0.0;
    source.payment_count = static_cast<std::int64_t>(events.size());
    source.deposit_count = static_cast<std::int64_t>(rows.size());
    source.split_event_count =
        std::count_if(rows_per_event.begin(), rows_per_event.end(), [](auto n) { return n > 1; });
    // Averages over pay events, not deposits: 1,000 and 500 on one date and 1,500 on another give
    // 3,000 ÷ 2 = 1,500. The minimum, maximum and variation use the same event amounts.
    source.average_payment_cents = static_cast<std::int64_t>(
        divide_half_even(source.total_cents, static_cast<Int128>(events.size())));
    source.minimum_payment_cents = *std::min_element(amounts.begin(), amounts.end());
    source.maximum_payment_cents = *std::max_element(amounts.begin(), amounts.end());
    source.payment_variation = variation(amounts);
    std::vector<double> gaps;
    // Measures days between neighbouring pay dates, so one event yields no gap. A pair in which
    // either date cannot be parsed is skipped and does not enter the median.
    for (std::size_t i = 1; i < events.size(); ++i) {
        const auto a = dates::parse(events[i - 1].first);
        const auto b = dates::parse(events[i].first);
        if (a && b) gaps.push_back(static_cast<double>((*b - *a).count()));
    }
    if (!gaps.empty()) source.median_gap_days = median(gaps);
    source.cadence = cadence_of(source.median_gap_days);
    // Counts pay events per month. Months without a payment have no entry and so do not lower the
    // median: counts of 2, 2, 3 and 2 have a median of 2, and only the month with 3 is listed as
    // above typical.
    std::map<std::string, std::int64_t> per_month;
    for (const auto& [date, cents] : events) ++per_month[date.substr(0, 7)];
    std::vector<std::int64_t> counts;
    for (const auto& [month, n] : per_month) counts.push_back(n);
    source.typical_payments_per_month = rounded_median(counts);
    for (const auto& [month, n] : per_month) {
        if (n > source.typical_payments_per_month) source.above_typical_months.push_back(month);
    }
    source.first_date = events.front().first;
    source.last_date = events.back().first;
    return source;
}

nlohmann::json optional_json(const std::optional<std::int64_t>& v) {
    return v ? nlohmann::json(*v) : nlohmann::json();
}
nlohmann::json optional_json(const std::optional<double>& v) {
    return v ? nlohmann::json(*v) : nlohmann::json();
}

}  // namespace

nlohmann::json IncomeSource::to_json() const {
    return {{"merchant_key", merchant_key},
            {"name", name},
            {"total_cents", total_cents},
            {"share", share},
            {"payment_count", payment_count},
            {"deposit_count", deposit_count},
            {"split_event_count", split_event_count},
            {"average_payment_cents", average_payment_cents},
            {"minimum_payment_cents", minimum_payment_cents},
            {"maximum_payment_cents", maximum_payment_cents},
            {"payment_variation", optional_json(payment_variation)},
            {"median_gap_days", optional_json(median_gap_days)},
            {"cadence", cadence},
            {"typical_payments_per_month", typical_payments_per_month},
            {"above_typical_months", above_typical_months},
            {"first_date", first_date},
            {"last_date", last_date},
            {"source", "insights:income-source:" + merchant_key}};
}

// Statistics that were never set are written as null. Each monthly total carries a source tag
// built from its month key, alongside the profile's own tag.
nlohmann::json IncomeProfile::to_json() const {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& s : sources) list.push_back(s.to_json());
    nlohmann::json totals = nlohmann::json::array();
    for (const auto& m : reconciled_monthly_totals) {
        totals.push_back(
            {{"month", m.month}, {"income_cents", m.income_cents}, {"source", "month:" + m.month}});
    }
    return {{"sources", list},
            {"median_monthly_cents", optional_json(median_monthly_cents)},
            {"average_monthly_cents", optional_json(average_monthly_cents)},
            {"income_range_cents", optional_json(income_range_cents)},
            {"minimum_monthly_cents", optional_json(minimum_monthly_cents)},
            {"maximum_monthly_cents", optional_json(maximum_monthly_cents)},
            {"average_minus_median_cents", optional_json(average_minus_median_cents)},
            {"median_annualized_cents", optional_json(median_annualized_cents)},
            {"average_annualized_cents", optional_json(average_annualized_cents)},
            {"monthly_variation", optional_json(monthly_variation)},
            {"first_half_median_cents", optional_json(first_half_median_cents)},
            {"recent_half_median_cents", optional_json(recent_half_median_cents)},
            {"baseline_shift_cents", optional_json(baseline_shift_cents)},
            {"top_source_share", optional_json(top_source_share)},
            {"reconciled_monthly_totals", totals},
            {"source", source}};
}

// Without closed months this returns just the source label, since the average, minimum and maximum
// below all need at least one value.
IncomeProfile _income_profile(Db& db, const AnnualReport& report,
                              const std::vector<std::string>& closed_months,
                              std::int64_t closed_income_cents) {
    IncomeProfile profile;
    profile.source = "insights:income:" + std::to_string(report.year);
    if (closed_months.empty()) return profile;
    const std::set<std::string> closed(closed_months.begin(), closed_months.end());
    const std::vector<IncomeRow> rows = income_rows(db, report.year, closed);

    std::map<std::string, std::int64_t> monthly;
    // Enters each closed month with zero first, so a month without income still counts in the
    // average, the median and the variation.
    for (const auto& month : closed_months) monthly[month] = 0;
    std::vector<std::string> key_order;
    std::map<std::string, std::vector<IncomeRow>> groups;
    for (const auto& row : rows) {
        monthly[row.date.substr(0, 7)] += row.cents;
        std::string key = ledger::merchant_key(row.merchant);
        // Merchants whose normalized key is empty fall back to their lower-case name; otherwise
        // they would all be merged into one source.
        if (key.empty()) key = text::lower(row.merchant);
        auto [place, added] = groups.try_emplace(key);
        if (added) key_order.push_back(key);
        place->second.push_back(row);
    }
    for (const auto& key : key_order) {
        profile.sources.push_back(source_of(key, groups[key], closed_income_cents));
    }
    // The largest total comes first, then the name regardless of case; full ties stay in order of
    // first appearance, which key_order recorded. The top share and the income card both read the
    // front entry, so they depend on this sort.
    std::stable_sort(profile.sources.begin(), profile.sources.end(),
                     [](const IncomeSource& a, const IncomeSource& b) {
                         if (a.total_cents != b.total_cents) return a.total_cents > b.total_cents;
                         return text::casefold(a.name) < text::casefold(b.name);
                     });
    if (!profile.sources.empty()) profile.top_source_share = profile.sources.front().share;

    std::vector<std::int64_t> totals;
    std::int64_t sum = 0;
    // Follows the caller's month order, not the map's. The half-by-half comparison below expects
    // that order to run from earliest to latest.
    for (const auto& month : closed_months) {
        totals.push_back(monthly[month]);
        sum += monthly[month];
        profile.reconciled_monthly_totals.push_back({month, monthly[month]});
    }
    const auto n = static_cast<Int128>(totals.size());
    // Totals of 400,000, 400,000 and 700,000 cents give a median of 400,000, an average of
    // 500,000, a range of 300,000 and an average-minus-median of 100,000. The yearly figures
    // multiply the rounded monthly values by 12.
    const std::int64_t med = rounded_median(totals);
    const auto average = static_cast<std::int64_t>(divide_half_even(sum, n));
    const std::int64_t low = *std::min_element(totals.begin(), totals.end());
    const std::int64_t high = *std::max_element(totals.begin(), totals.end());
    profile.median_monthly_cents = med;
    profile.average_monthly_cents = average;
    profile.income_range_cents = high - low;
    profile.minimum_monthly_cents = low;
    profile.maximum_monthly_cents = high;
    profile.average_minus_median_cents = average - med;
    profile.median_annualized_cents = med * 12;
    profile.average_annualized_cents = average * 12;
    // Left empty for one month or without a positive average, which also keeps the divisor above
    // zero. Totals of 4,000 and 6,000 deviate by 1,000 from 5,000, giving 0.2.
    if (totals.size() >= 2 && average > 0) {
        long double squares = 0;
        const long double mean = static_cast<long double>(sum) / totals.size();
        for (auto v : totals) squares += (v - mean) * (v - mean);
        profile.monthly_variation = static_cast<double>(std::sqrt(squares / totals.size()) /
                                                        static_cast<long double>(average));
    }
    // Both halves need at least two months, so a shift appears from four closed months on. An odd
    // count leaves the middle month out: with five, the first two are compared with the last two.
    // A positive shift means the recent half is higher.
    const std::size_t k = totals.size() / 2;
    if (k >= 2) {
        profile.first_half_median_cents =
            rounded_median(std::vector<std::int64_t>(totals.begin(), totals.begin() + k));
        profile.recent_half_median_cents =
            rounded_median(std::vector<std::int64_t>(totals.end() - k, totals.end()));
        profile.baseline_shift_cents =
            *profile.recent_half_median_cents - *profile.first_half_median_cents;
    }
    return profile;
}

}  // namespace quorvanta::insights
