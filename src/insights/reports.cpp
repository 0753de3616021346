/*
 * Builds the annual report from one pass over the year's ledger rows and turns it into JSON. The
 * pass fills month totals, category cells and month-close counters while feeding the scan for
 * missing payments. The report is then assembled in a fixed order: months with their cells,
 * missing-payment alerts attached to them, close states, averages over closed months, and finally
 * the ranking, which uses those averages. Sums stay in 128-bit cents and are narrowed when stored
 * in the report. Two small helpers step a month back and compute net worth from a snapshot row.
 */
#include "insights/reports.hpp"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <tuple>
#include <unordered_map>

#include "core/money.hpp"
#include "core/text.hpp"
#include "insights/report_calendar.hpp"
#include "ledger/categories/categories.hpp"
#include "ledger/reconciliation/month_close.hpp"
#include "ledger/recurring/recurring.hpp"

namespace quorvanta::insights {

namespace {

using Int128 = ReportInt128;

// Spending is the negated sum of signed amounts, so outflows make it larger and positive refunds
// make it smaller. It can go below zero. Transfers enter neither the amounts nor the transaction
// count.
struct MonthTotals {
    Int128 income = 0;
    Int128 spending = 0;
    std::int64_t transaction_count = 0;
    std::int64_t unclassified_inflows = 0;
};

// The count is of transactions, not split parts. A transaction split over two categories counts
// once in each, so the cells of a month can add up to more than its transaction count.
struct CellTotals {
    Int128 amount = 0;
    std::int64_t transaction_count = 0;
};

/// What one read of the year gives: month totals by month number (1 to 12; months without
/// rows absent), spending allocations by category name, then month number, and the counters
/// of the month close over the same rows.
struct YearRead {
    std::map<int, MonthTotals> totals;
    std::map<std::string, std::map<int, CellTotals>> cells;
    /// The month-close counters over the same rows, by month key.
    std::map<std::string, ledger::MonthTransactionCounts> close_counts;
};

/*
** The reporting kind of a row, exactly as REPORTING_KIND_SQL gives it, from its stored flag and
** kind, its category's name (none without one) and its amount. Category names compare with
** ASCII case folding, as SQLite's NOCASE does.
*/
std::string_view reporting_kind(std::int64_t excluded_from_reports, std::string_view stored,
                                const std::string* category, std::int64_t amount_cents) {
    // A row without a category matches no name.
    const auto named = [&](std::string_view name) {
        return category != nullptr && text::iequals_ascii(*category, name);
    };
    // This test comes first so that exclusion and transfers win over everything else: an excluded
    // row stored as "refund" is still a transfer and stays out of the totals.
    if (excluded_from_reports == 1 || stored == "transfer" || named("Transfers")) {
        return "transfer";
    }
    if (stored == "refund" || named("Refunds")) return "refund";
    if (stored != "auto") return stored;
    // An amount of exactly 0 becomes an expense.
    return amount_cents > 0 ? "income" : "expense";
}

/// The parts of one split: category name ("Uncategorized" without one) and signed cents.
using SplitParts = std::vector<std::pair<std::string, std::int64_t>>;

/// The splits of the year's counted rows, by transaction. Splits are few beside transactions,
/// so they lead the join ("CROSS JOIN" fixes that order).
std::unordered_map<std::int64_t, SplitParts> read_year_splits(Db& db, const std::string& start,
                                                              const std::string& next) {
    std::unordered_map<std::int64_t, SplitParts> splits;
    db.for_each_view(R"sql(
        SELECT s.transaction_id, COALESCE(sc.name, 'Uncategorized'), s.amount_cents
        FROM transaction_splits AS s
        CROSS JOIN transactions AS t ON t.id = s.transaction_id
        LEFT JOIN categories AS sc ON sc.id = s.category_id
        WHERE +t.duplicate_of_id IS NULL AND t.posted_date >= :start AND t.posted_date < :end)sql",
                     {{":start", start}, {":end", next}}, [&](const RowView& row) {
                         // The query sets no order, and none is needed: the parts are later only
                         // summed and grouped by name.
                         splits[row.integer(0)].emplace_back(std::string(row.text(1)),
                                                             row.integer(2));
                     });
    return splits;
}

/*
** Reads the year's counted rows once, in order of posted date and id, together with the six
** months before it and the first days after it that the inferred missing payments look at: each
** row of the year goes into its month's totals, its spending allocations (one per part of a
** valid split, two or more parts adding up exactly to the amount, else the whole amount under
** its category) and the month-close counters of its month, and every row is handed to the scan
** of missing payments. The unary "+" keeps
** the planner off the duplicate index and on the posted-date range: the work follows the rows
** read, not the ledger's.
*/
YearRead read_year(Db& db, int year, RecurringActivityScan& scan) {
    // The year is the half-open range from `start` to before `next`. Dates are compared as
    // YYYY-MM-DD text, whose order is the date order.
    const std::string start = format_calendar_date({year, 1, 1});
    const std::string next = format_calendar_date({year + 1, 1, 1});
    std::array<std::string, 12> month_keys;
    for (int month = 1; month <= 12; ++month) month_keys[month - 1] = format_month_key(year, month);
    const auto splits = read_year_splits(db, start, next);

    // The scan looks back before January, so the read begins at the earlier date. An inactive scan
    // needs no rows, and the read then keeps to the year.
    const std::string from = scan.active() ? std::min(start, scan.read_from()) : start;
    // The scan's last date is inclusive while `next` is exclusive, so the SQL below needs two
    // forms. For 2024, a scan ending 2025-01-05 reads up to and including that day; one ending
    // 2024-06-15 leaves the bound at before 2025-01-01, because the totals still need the whole
    // year.
    const bool past_year_end = scan.active() && scan.read_end() >= next;
    // Category names come from one small read; joining them on every row would cost a lookup
    // per row.
    std::unordered_map<std::int64_t, std::string> names;
    db.for_each_view("SELECT id, name FROM categories", {}, [&](const RowView& row) {
        names.emplace(row.integer(0), std::string(row.text(1)));
    });
    // The CASE yields 1 for a row that still counts as pending. A pending receipt stops counting
    // once a cleared transaction is recorded as its duplicate; other pending rows always count.
    const std::string head = R"sql(
        SELECT t.id, t.posted_date, t.merchant, t.notes, t.amount_cents, t.category_id,
               t.excluded_from_reports, t.reporting_kind,
               CASE WHEN t.status <> 'pending' THEN 0
                    WHEN t.source <> 'receipt' THEN 1
                    ELSE NOT EXISTS (SELECT 1 FROM transactions AS d
                                     WHERE d.duplicate_of_id = t.id AND d.status = 'cleared')
               END
        FROM transactions AS t
        WHERE +t.duplicate_of_id IS NULL AND t.posted_date >= :from )sql";
    // The order by date, then id, is what the scan requires of the rows it is handed.
    const std::string sql =
        head + (past_year_end ? "AND t.posted_date <= :to" : "AND t.posted_date < :to") +
        " ORDER BY t.posted_date, t.id";

    YearRead read;
    std::vector<std::string> touched;  // the categories of one split transaction, counted once
    db.for_each_view(
        sql, {{":from", from}, {":to", past_year_end ? scan.read_end() : next}},
        [&](const RowView& row) {
            const std::int64_t id = row.integer(0);
            const std::string_view posted = row.text(1);
            const std::int64_t amount = row.integer(4);
            const auto category_id = row.opt_int(5);
            // An id without an entry in `names` leaves the name null, and the row is then reported
            // as "Uncategorized" just like a row without an id.
            const auto named = category_id ? names.find(*category_id) : names.end();
            const std::string* category_name = named == names.end() ? nullptr : &named->second;
            const bool uncategorized = category_name == nullptr;
            const std::string_view category = uncategorized ? std::string_view("Uncategorized")
                                                            : std::string_view(*category_name);
            const std::string_view stored_kind = row.text(7);
            const std::string_view kind =
                reporting_kind(row.integer(6), stored_kind, category_name, amount);
            // Must stay ahead of the year filter below, since the scan also needs the rows before
            // and after the year.
            scan.add(id, posted, row.text(2), row.text(3), amount, category, kind);
            // Rows read only for the scan end here, so they cannot leak into the year's totals or
            // close counters.
            if (posted < std::string_view(start) || posted >= std::string_view(next)) return;
            int month = 0;
            for (int m = 1; m <= 12 && month == 0; ++m) {
                if (posted.substr(0, 7) == month_keys[m - 1]) month = m;
            }
            // A date text that sorts inside the year but starts with none of the twelve month keys
            // is counted in no month.
            if (month == 0) return;
            const auto parts = splits.find(id);
            // Three states matter below: no splits, a valid split, and an invalid one. For an
            // amount of -10000, parts of -6000 and -4000 are valid; a single part of -10000, or
            // parts adding up to -9900, are not.
            std::optional<bool> valid_split;  // none without splits
            if (parts != splits.end()) {
                Int128 sum = 0;
                for (const auto& [name, cents] : parts->second) sum += cents;
                valid_split = parts->second.size() >= 2 && sum == amount;
            }
            // The month close counts the same rows: active, uncategorized, pending, bad splits.
            ledger::MonthTransactionCounts& close = read.close_counts[month_keys[month - 1]];
            // This goes by the stored kind, not the derived one, and drops excluded rows and the
            // "Transfers" category. An "auto" row is active whatever its sign.
            const bool active =
                row.integer(6) == 0 &&
                (stored_kind == "auto" || stored_kind == "income" || stored_kind == "expense" ||
                 stored_kind == "refund") &&
                (category_name == nullptr || !text::iequals_ascii(*category_name, "Transfers"));
            if (active) ++close.active;
            // A valid split stands in for a category of its own, while an invalid one does not.
            // The test is on the stored id, so an id without a name is not counted here.
            if (active && !category_id && valid_split != true) ++close.uncategorized;
            if (row.integer(8) != 0) ++close.pending;
            // Compares with false on purpose: a row without splits holds no value and must not
            // count as a bad split.
            if (valid_split == false) ++close.invalid_splits;
            MonthTotals& t = read.totals[month];
            const bool income = kind == "income";
            // Refunds share the outflow path, and the sign does the rest: an expense of -5000 adds
            // 5000 to spending, and a refund of +2000 brings it down to 3000.
            const bool outflow = kind == "expense" || kind == "refund";
            if (income) t.income += amount;
            if (outflow) t.spending -= amount;
            if (income || outflow) ++t.transaction_count;
            if (income && uncategorized) ++t.unclassified_inflows;
            // The cells hold spending only, so income and transfers stop here.
            if (!outflow) return;
            if (valid_split == true) {
                // Two parts under the same category both add their cents to its cell, but the
                // transaction is counted there once. The vector is reused between rows to save
                // allocations.
                touched.clear();
                for (const auto& [name, cents] : parts->second) {
                    CellTotals& cell = read.cells[name][month];
                    cell.amount -= cents;
                    if (std::find(touched.begin(), touched.end(), name) == touched.end()) {
                        touched.push_back(name);
                        ++cell.transaction_count;
                    }
                }
                return;
            }
            // Reached by outflows without splits and by those whose split is invalid. Using the
            // full amount keeps the cells of a month adding up to its spending.
            CellTotals& cell = read.cells[std::string(category)][month];
            cell.amount -= amount;
            ++cell.transaction_count;
        });
    return read;
}

/// The owner's order for categories with allocations, then the rest alphabetically.
std::vector<std::string> matrix_order(
    Db& db, const std::map<std::string, std::map<int, CellTotals>>& cells) {
    std::vector<std::string> order;
    std::set<std::string> placed;
    // Inactive categories are included so that one with spending in this year keeps its place in
    // the owner's order.
    for (std::string& name : ledger::ordered_category_names(db, /*include_inactive=*/true)) {
        // Drops names without allocations and repeated names. The set receives its copy before the
        // name is moved into the result.
        if (cells.count(name) == 0 || placed.count(name) > 0) continue;
        placed.insert(name);
        order.push_back(std::move(name));
    }
    // These are names with spending that the owner's list does not contain. Names with equal
    // casefolded text keep the map's byte order, because the sort is stable.
    std::vector<std::pair<std::string, std::string>> others;
    for (const auto& [name, months] : cells) {
        if (placed.count(name) == 0) others.emplace_back(text::casefold(name), name);
    }
    std::stable_sort(others.begin(), others.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [fold, name] : others) order.push_back(std::move(name));
    // A year without any spending still gets a matrix, with the active categories as rows of
    // zeros.
    if (order.empty()) order = ledger::ordered_category_names(db, /*include_inactive=*/false);
    return order;
}

/// The confirmed commitments' missing occurrences of a year, in the report's alert form.
std::vector<RecurringAlert> ledger_confirmed_alerts(Db& db, int year, const std::string& as_of) {
    std::vector<RecurringAlert> out;
    // Iterates by non-const reference so that the texts can be moved out of the returned vector.
    for (ledger::ConfirmedRecurringAlert& alert :
         ledger::confirmed_recurring_alerts(db, year, as_of)) {
        RecurringAlert a;
        a.month = std::move(alert.month);
        a.month_number = alert.month_number;
        a.month_name = std::move(alert.month_name);
        a.merchant = std::move(alert.merchant);
        a.merchant_key = std::move(alert.merchant_key);
        a.kind = std::move(alert.kind);
        a.category = std::move(alert.category);
        a.missing_count = alert.missing_count;
        a.actual_count = alert.actual_count;
        a.expected_count = alert.expected_count;
        a.typical_amount_cents = alert.typical_amount_cents;
        a.expected_day = alert.expected_day;
        a.confirmed = ConfirmedAlertDetails{alert.commitment_id,
                                            std::move(alert.expected_date),
                                            std::move(alert.review_month),
                                            std::move(alert.review_query),
                                            std::move(alert.candidate_date),
                                            alert.candidate_transaction_id,
                                            alert.candidate_amount_cents,
                                            alert.shortfall_cents};
        out.push_back(std::move(a));
    }
    return out;
}

// An empty result means that there is nothing to divide by, such as a savings rate without income.
// Income of 100000 and spending of 75000 give 25000 / 100000 = 0.25.
std::optional<double> ratio(Int128 numerator, Int128 denominator) {
    if (denominator == 0) return std::nullopt;
    return static_cast<double>(numerator) / static_cast<double>(denominator);
}

/// Three decimals of a ratio, halves to even, as a plain number.
double thousandths(Int128 numerator, Int128 denominator) {
    // The denominator must not be 0. For 12345 of 50000, 12345000 / 50000 is 246.9, which rounds
    // to 247 and gives 0.247.
    return static_cast<double>(divide_half_even(numerator * 1000, denominator)) / 1000.0;
}

// No months means no average, which is different from an average of 0. A sum of 1001 over 2 months
// is 500.5 and rounds to the even 500.
std::optional<std::int64_t> average_cents(Int128 sum, std::int64_t months) {
    if (months == 0) return std::nullopt;
    return to_cents(divide_half_even(sum, months));
}

// Two alerts are the same payment when month, kind and merchant key agree; amount and category
// play no part. The line breaks keep neighbouring parts from running together.
std::string alert_identity(const RecurringAlert& alert) {
    return alert.month + '\n' + alert.kind + '\n' + alert.merchant_key;
}

// Needs the report's months and their cells in place, because it copies each alert into those it
// belongs to. A confirmed alert replaces an inferred one of the same identity, so a payment known
// both ways is not reported twice.
void attach_alerts(AnnualReport& report, const std::vector<RecurringAlert>& confirmed,
                   const std::vector<RecurringAlert>& inferred) {
    std::set<std::string> confirmed_keys;
    for (const RecurringAlert& alert : confirmed) confirmed_keys.insert(alert_identity(alert));
    // Confirmed alerts come first, followed by the remaining inferred ones in their given order.
    report.missing_recurring = confirmed;
    for (const RecurringAlert& alert : inferred) {
        if (confirmed_keys.count(alert_identity(alert)) == 0) {
            report.missing_recurring.push_back(alert);
        }
    }
    for (const RecurringAlert& alert : report.missing_recurring) {
        // Sums missing payments, not alerts: one alert missing 2 and another missing 1 make 3.
        report.missing_recurring_count += alert.missing_count;
        for (ReportMonth& month : report.months) {
            if (month.key != alert.month) continue;
            month.missing_recurring.push_back(alert);
            if (alert.kind == "income") month.missing_recurring_income.push_back(alert);
            // Only expenses go on to the cells, which hold spending. An expense whose category has
            // no cell still shows in the month's own lists.
            if (alert.kind != "expense") continue;
            month.missing_recurring_expenses.push_back(alert);
            for (ReportCell& cell : month.categories) {
                if (cell.name == alert.category) cell.missing_recurring.push_back(alert);
            }
        }
    }
}

nlohmann::json alerts_json(const std::vector<RecurringAlert>& alerts) {
    nlohmann::json out = nlohmann::json::array();
    for (const RecurringAlert& alert : alerts) out.push_back(alert.to_json());
    return out;
}

// An absent value becomes an explicit null, so its key stays in the output.
template <class T>
nlohmann::json optional_json(const std::optional<T>& value) {
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace

/*
** Month totals, the matrix, the transaction counters of the month close and the inferred
** missing payments share one read of the year's rows; the other close counters of the completed
** months with activity are counted for all of them together.
*/
AnnualReport annual_report(Db& db, int year, const AnnualReportSources& sources) {
    // The date is read once here and used for the scan, the confirmed alerts and the month states,
    // so these cannot disagree around midnight.
    const CalendarDate today = local_today();
    const std::string today_text = format_calendar_date(today);

    AnnualReport report;
    report.year = year;
    report.is_current_year = year == today.year;

    // The scan is used in three steps: it is created before the read, fed during it, and asked for
    // its alerts only afterwards.
    RecurringActivityScan scan(year, today_text);
    const YearRead year_read = read_year(db, year, scan);
    const auto& totals = year_read.totals;
    const auto& cells = year_read.cells;
    report.categories = matrix_order(db, cells);

    // Largest of each category's twelve months, a month without allocations counting as 0.
    std::unordered_map<std::string, Int128> category_peak;
    for (const std::string& name : report.categories) {
        const auto found = cells.find(name);
        if (found == cells.end()) {
            category_peak[name] = 0;
            continue;
        }
        const auto& months = found->second;
        // With fewer than twelve months stored, some month counts as 0, so the peak cannot be
        // below 0. With all twelve present, the search starts from a real amount, so a category
        // with net refunds in every month keeps its negative peak.
        Int128 peak = months.size() < 12 ? 0 : months.begin()->second.amount;
        for (const auto& [month, cell] : months) peak = std::max(peak, cell.amount);
        category_peak[name] = peak;
    }

    Int128 year_income = 0;
    Int128 year_spending = 0;
    for (int number = 1; number <= 12; ++number) {
        ReportMonth month;
        month.number = number;
        month.key = format_month_key(year, number);
        month.name = std::string(month_abbreviation(number));
        const auto found = totals.find(number);
        const MonthTotals t = found == totals.end() ? MonthTotals{} : found->second;
        month.income = to_cents(t.income);
        month.spending = to_cents(t.spending);
        // Computed from the wide totals, before any narrowing.
        month.net = to_cents(t.income - t.spending);
        month.savings_rate = ratio(t.income - t.spending, t.income);
        month.transaction_count = t.transaction_count;
        month.unclassified_inflows = t.unclassified_inflows;
        // The running month is not completed. If today is in March 2024, January and February 2024
        // are completed, as are all months of 2023.
        month.is_completed = year < today.year || (year == today.year && number < today.month);
        month.is_current = year == today.year && number == today.month;
        month.is_future = !month.is_completed && !month.is_current;
        for (const std::string& name : report.categories) {
            ReportCell cell;
            cell.name = name;
            if (const auto category = cells.find(name); category != cells.end()) {
                if (const auto c = category->second.find(number); c != category->second.end()) {
                    cell.amount = to_cents(c->second.amount);
                    cell.transaction_count = c->second.transaction_count;
                }
            }
            const Int128 peak = category_peak[name];
            // The test for 0 guards the division. With a peak of 20000, a cell of 5000 gets 0.25,
            // and a cell of -5000, where refunds outweigh spending, gets -0.25.
            cell.heat = peak == 0 ? 0.0 : thousandths(cell.amount, peak);
            month.categories.push_back(std::move(cell));
        }
        year_income += t.income;
        year_spending += t.spending;
        report.transaction_count += t.transaction_count;
        report.unclassified_inflow_count += t.unclassified_inflows;
        // A month with nothing but transfers has a count of 0 and is not active.
        if (t.transaction_count > 0) ++report.active_months;
        if (t.transaction_count > 0 && month.is_completed) {
            ++report.calendar_completed_active_months;
        }
        report.months.push_back(std::move(month));
    }
    report.income = to_cents(year_income);
    report.spending = to_cents(year_spending);
    report.net = to_cents(year_income - year_spending);
    report.savings_rate = ratio(year_income - year_spending, year_income);
    // Starts from January instead of 0, so that a year whose months are all negative still gives
    // its true maximum. The loop above always adds twelve months, so front() exists.
    report.max_month_spending = report.months.front().spending;
    for (const ReportMonth& month : report.months) {
        report.max_month_spending = std::max(report.max_month_spending, month.spending);
    }

    // A caller's own source of confirmed alerts replaces the ledger's entirely.
    const std::vector<RecurringAlert> confirmed =
        sources.confirmed_alerts ? sources.confirmed_alerts(db, year, today_text)
                                 : ledger_confirmed_alerts(db, year, today_text);
    // The months must be complete by now, as the alerts are copied into them and their cells.
    attach_alerts(report, confirmed, scan.alerts(db));

    // The completed months with activity, whose close state is asked for all at once.
    std::vector<ReportMonth*> closable;
    std::vector<std::string> closable_keys;
    for (ReportMonth& month : report.months) {
        if (!month.is_completed || month.transaction_count == 0) continue;
        closable.push_back(&month);
        closable_keys.push_back(month.key);
    }
    std::vector<MonthStatus> statuses;
    if (sources.month_status) {
        for (const std::string& key : closable_keys)
            statuses.push_back(sources.month_status(db, key));
    } else {
        // Passes the counters gathered during the yearly read, so these rows need not be counted
        // again. The statuses are matched to the months by position below, so there must be one
        // for each key, in the same order.
        statuses = ledger::month_reconciliation_statuses(db, closable_keys, year_read.close_counts);
    }
    for (std::size_t i = 0; i < closable.size(); ++i) {
        ReportMonth& month = *closable[i];
        MonthStatus& status = statuses[i];
        // Both values are copied out before the status is moved into the report's list.
        month.is_reconciled = status.closed;
        month.reconciliation_issue_count = status.issue_count;
        report.reconciliation_months.push_back(ReconciliationMonth{
            std::move(status), month.name + " " + std::to_string(year), month.number});
    }

    // Only closed months enter an average; open, current and future months never do.
    Int128 closed_income = 0;
    Int128 closed_spending = 0;
    Int128 closed_transactions = 0;
    std::map<std::string, Int128> closed_categories;
    for (const ReportMonth& month : report.months) {
        // Only the completed months with activity were given a close state above, so no current or
        // future month can pass.
        if (month.transaction_count == 0 || !month.is_reconciled) continue;
        ++report.average_months;
        closed_income += month.income;
        closed_spending += month.spending;
        closed_transactions += month.transaction_count;
        // A category without spending in a closed month adds 0, yet the month still counts in the
        // divisor: 30000 in one of three closed months averages 10000.
        for (const ReportCell& cell : month.categories) closed_categories[cell.name] += cell.amount;
    }
    const std::int64_t n = report.average_months;
    report.monthly_income_average = average_cents(closed_income, n);
    report.monthly_spending_average = average_cents(closed_spending, n);
    report.monthly_net_average = average_cents(closed_income - closed_spending, n);
    if (n > 0) {
        // Rounds to one decimal by scaling with 10: 47 transactions over 3 months give 470 / 3,
        // rounded to 157, hence 15.7.
        report.monthly_transaction_average =
            static_cast<double>(divide_half_even(closed_transactions * 10, n)) / 10.0;
    }
    for (const std::string& name : report.categories) {
        // A category without spending in the closed months averages 0. With no closed month at
        // all, the entry exists but holds no value.
        report.category_averages[name] = average_cents(closed_categories[name], n);
    }

    // Ranking: largest total first; ties keep the order of first appearance, month by month
    // and alphabetically within a month.
    std::vector<std::string> appearance;
    std::set<std::string> seen;
    for (int number = 1; number <= 12; ++number) {
        std::vector<std::pair<std::string, std::string>> in_month;
        for (const auto& [name, months] : cells) {
            // `seen` places a category in the first month that has it. If Rent and Auto start in
            // January and Gas in February, the order is Auto, Rent, Gas.
            if (months.count(number) > 0 && seen.count(name) == 0) {
                in_month.emplace_back(text::casefold(name), name);
            }
        }
        std::stable_sort(in_month.begin(), in_month.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        for (auto& [fold, name] : in_month) {
            seen.insert(name);
            appearance.push_back(std::move(name));
        }
    }
    for (const std::string& name : appearance) {
        const auto& months = cells.at(name);
        RankedCategory ranked;
        ranked.name = name;
        Int128 total = 0;
        // Starts empty instead of at 0, so that a category with only negative months still gets a
        // high month. The strict comparison keeps the earliest month on a tie. A category in
        // `cells` has at least one month, so the value is set after the loop.
        std::optional<std::pair<int, Int128>> high;
        for (const auto& [number, cell] : months) {
            total += cell.amount;
            ranked.transaction_count += cell.transaction_count;
            if (!high || cell.amount > high->second) high = std::make_pair(number, cell.amount);
        }
        ranked.total = to_cents(total);
        // Outflows enter the cells with their exact amount, split or not, so the shares add up to
        // 1 apart from floating-point rounding. A category where refunds prevail has a negative
        // total.
        ranked.share = year_spending == 0 ? 0.0 : *ratio(total, year_spending);
        ranked.average = report.category_averages[name];
        ranked.high_month = std::string(month_abbreviation(high->first));
        ranked.high_value = to_cents(high->second);
        report.category_totals[name] = ranked.total;
        report.ranked_categories.push_back(std::move(ranked));
    }
    // emplace leaves the totals set above alone and adds 0 only for categories without
    // allocations.
    for (const std::string& name : report.categories) report.category_totals.emplace(name, 0);
    // The sort has to be stable, or equal totals would lose the order of first appearance.
    std::stable_sort(
        report.ranked_categories.begin(), report.ranked_categories.end(),
        [](const RankedCategory& a, const RankedCategory& b) { return a.total > b.total; });
    // Ranks follow the final position, so equal totals still get different numbers.
    for (std::size_t i = 0; i < report.ranked_categories.size(); ++i) {
        report.ranked_categories[i].rank = static_cast<int>(i + 1);
    }
    return report;
}

std::shared_ptr<const AnnualReport> kept_annual_report(Db& db, int year) {
    // The date belongs in the key because completed and current months depend on today: a report
    // kept under yesterday's key is not reused today. The report is built with the default
    // sources.
    const std::string key =
        "annual report " + std::to_string(year) + " " + format_calendar_date(local_today());
    return db.remembered_as<AnnualReport>(key, [&] { return annual_report(db, year); });
}

// Money is written as whole cents. The lists start as explicit arrays, so an empty one appears as
// [] and not as null.
nlohmann::json AnnualReport::to_json() const {
    nlohmann::json months_json = nlohmann::json::array();
    for (const ReportMonth& m : months) {
        nlohmann::json cells = nlohmann::json::array();
        for (const ReportCell& c : m.categories) {
            cells.push_back({{"name", c.name},
                             {"amount", c.amount},
                             {"transaction_count", c.transaction_count},
                             {"heat", c.heat},
                             {"missing_recurring", alerts_json(c.missing_recurring)}});
        }
        months_json.push_back(
            {{"number", m.number},
             {"key", m.key},
             {"name", m.name},
             {"income", m.income},
             {"spending", m.spending},
             {"net", m.net},
             {"savings_rate", optional_json(m.savings_rate)},
             {"transaction_count", m.transaction_count},
             {"unclassified_inflows", m.unclassified_inflows},
             {"is_completed", m.is_completed},
             {"is_current", m.is_current},
             {"is_future", m.is_future},
             {"categories", cells},
             {"missing_recurring", alerts_json(m.missing_recurring)},
             {"missing_recurring_income", alerts_json(m.missing_recurring_income)},
             {"missing_recurring_expenses", alerts_json(m.missing_recurring_expenses)},
             {"is_reconciled", m.is_reconciled},
             {"reconciliation_issue_count", m.reconciliation_issue_count}});
    }
    nlohmann::json ranked = nlohmann::json::array();
    for (const RankedCategory& r : ranked_categories) {
        ranked.push_back({{"rank", r.rank},
                          {"name", r.name},
                          {"total", r.total},
                          {"share", r.share},
                          {"average", optional_json(r.average)},
                          {"transaction_count", r.transaction_count},
                          {"high_month", r.high_month},
                          {"high_value", r.high_value}});
    }
    nlohmann::json reconciliation = nlohmann::json::array();
    for (const ReconciliationMonth& r : reconciliation_months) {
        // The status supplies the entry's fields first; the name and number are set afterwards and
        // would replace fields of the same name.
        nlohmann::json entry = r.status.to_json();
        entry["name"] = r.name;
        entry["number"] = r.number;
        reconciliation.push_back(std::move(entry));
    }
    // Created as an object so that a report without categories gives {} and not null.
    nlohmann::json averages = nlohmann::json::object();
    for (const auto& [name, value] : category_averages) averages[name] = optional_json(value);
    return {{"year", year},
            {"is_current_year", is_current_year},
            {"months", months_json},
            {"categories", categories},
            {"category_totals", category_totals},
            {"ranked_categories", ranked},
            {"income", income},
            {"spending", spending},
            {"net", net},
            {"savings_rate", optional_json(savings_rate)},
            {"active_months", active_months},
            {"calendar_completed_active_months", calendar_completed_active_months},
            {"reconciliation_months", reconciliation},
            {"average_months", average_months},
            {"monthly_income_average", optional_json(monthly_income_average)},
            {"monthly_spending_average", optional_json(monthly_spending_average)},
            {"monthly_net_average", optional_json(monthly_net_average)},
            {"monthly_transaction_average", optional_json(monthly_transaction_average)},
            {"category_averages", averages},
            {"unclassified_inflow_count", unclassified_inflow_count},
            {"missing_recurring", alerts_json(missing_recurring)},
            {"missing_recurring_count", missing_recurring_count},
            {"transaction_count", transaction_count},
            {"max_month_spending", max_month_spending}};
}

std::string _previous_month(std::string_view month) {
    const auto first_day = parse_calendar_date(std::string(month) + "-01");
    // The length test is needed because the date parser ignores trailing text: "2024-03-05" with
    // "-01" appended would otherwise pass. Year 0 is rejected too.
    if (month.size() != 7 || !first_day || first_day->year < 1) {
        throw std::invalid_argument("_previous_month needs a YYYY-MM month");
    }
    // January steps into the year before: "2024-01" gives "2023-12".
    if (first_day->month == 1) return format_month_key(first_day->year - 1, 12);
    return format_month_key(first_day->year, first_day->month - 1);
}

// Gives a value only when every balance and debt column is filled. A single null gives no result,
// since a partial sum would look like a real net worth.
std::optional<std::int64_t> _snapshot_net_worth(const std::optional<Row>& snapshot) {
    if (!snapshot) return std::nullopt;
    static constexpr std::array<std::string_view, 5> BALANCES = {
        "cash_cents", "ally_savings_cents", "merrill_taxable_cents", "roth_ira_cents",
        "roth_401k_cents"};
    static constexpr std::array<std::string_view, 2> DEBTS = {"mortgage_debt_cents",
                                                              "parents_debt_cents"};
    Int128 net = 0;
    for (const auto column : BALANCES) {
        const Value& value = (*snapshot)[column];
        if (value.is_null()) return std::nullopt;
        net += value.as_int();
    }
    for (const auto column : DEBTS) {
        const Value& value = (*snapshot)[column];
        if (value.is_null()) return std::nullopt;
        // Debts are subtracted, so they count as positive amounts owed: balances of 500000 and
        // debts of 200000 give 300000.
        net -= value.as_int();
    }
    return to_cents(net);
}

}  // namespace quorvanta::insights
