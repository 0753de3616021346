#pragma once
/// The reporting rule every ledger figure rests on (reporting kind and split allocations), the
/// annual report, and the small month functions that history and planning share.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/db.hpp"
#include "insights/recurring_alerts.hpp"
#include "ledger/reconciliation/month_close.hpp"

namespace quorvanta::insights {

/*
** The reporting kind of a transaction `t` with its category `c` (left-joined on t.category_id):
** "transfer", "refund", "income", "expense", "loan" or "asset_sale". Every query that embeds it
** also keeps to rows whose duplicate_of_id is NULL.
*/
inline constexpr std::string_view REPORTING_KIND_SQL = R"sql(CASE
        WHEN t.excluded_from_reports = 1 OR t.reporting_kind = 'transfer'
             OR c.name = 'Transfers' COLLATE NOCASE THEN 'transfer'
        WHEN t.reporting_kind = 'refund' OR c.name = 'Refunds' COLLATE NOCASE THEN 'refund'
        WHEN t.reporting_kind <> 'auto' THEN t.reporting_kind
        WHEN t.amount_cents > 0 THEN 'income'
        ELSE 'expense'
    END)sql";

/*
** Two common table expressions over a `report_rows` expression that the query defines first,
** with the columns id, posted_date, amount_cents, category_name (NULL without a category) and
** kind. `report_splits` lists the validly split transactions (two or more splits adding up
** exactly to the amount); `report_allocations` (transaction_id, posted_date, kind, category_name,
** amount_cents) gives one row per split of those and one row of the whole amount under its
** category, or "Uncategorized", for every other transaction. Use as
** "WITH report_rows AS (...), " + REPORT_ALLOCATION_CTES + " SELECT ... FROM report_allocations".
*/
inline constexpr std::string_view REPORT_ALLOCATION_CTES = R"sql(
    report_splits AS (
        SELECT s.transaction_id AS transaction_id
        FROM transaction_splits AS s JOIN report_rows AS r ON r.id = s.transaction_id
        GROUP BY s.transaction_id, r.amount_cents
        HAVING COUNT(*) >= 2 AND SUM(s.amount_cents) = r.amount_cents
    ),
    report_allocations AS (
        SELECT r.id AS transaction_id, r.posted_date AS posted_date, r.kind AS kind,
               COALESCE(sc.name, 'Uncategorized') AS category_name,
               s.amount_cents AS amount_cents
        FROM report_rows AS r
        JOIN report_splits AS v ON v.transaction_id = r.id
        JOIN transaction_splits AS s ON s.transaction_id = r.id
        LEFT JOIN categories AS sc ON sc.id = s.category_id
        UNION ALL
        SELECT r.id, r.posted_date, r.kind, COALESCE(r.category_name, 'Uncategorized'),
               r.amount_cents
        FROM report_rows AS r
        WHERE r.id NOT IN (SELECT transaction_id FROM report_splits)
    ))sql";

/// The close state of one month, as the month-close rules report it.
using MonthStatus = ledger::MonthReconciliationStatus;

/// What the annual report takes from the month-close and commitment rules. An empty function
/// falls back to the ledger's own: `month_reconciliation_statuses` (every month at once) and
/// `confirmed_recurring_alerts`.
struct AnnualReportSources {
    std::function<MonthStatus(Db&, const std::string& month)> month_status;
    std::function<std::vector<RecurringAlert>(Db&, int year, const std::string& as_of)>
        confirmed_alerts;
};

/// One category of one month of the matrix.
struct ReportCell {
    std::string name;
    std::int64_t amount = 0;  ///< spending in cents; refunds lower it
    std::int64_t transaction_count = 0;
    double heat = 0;  ///< amount over the category's largest month, to three decimals
    std::vector<RecurringAlert> missing_recurring;
};

struct ReportMonth {
    int number = 0;
    std::string key;   ///< YYYY-MM
    std::string name;  ///< Jan to Dec
    std::int64_t income = 0;
    std::int64_t spending = 0;
    std::int64_t net = 0;
    std::optional<double> savings_rate;
    std::int64_t transaction_count = 0;
    std::int64_t unclassified_inflows = 0;
    bool is_completed = false;
    bool is_current = false;
    bool is_future = false;
    std::vector<ReportCell> categories;  ///< in matrix order
    std::vector<RecurringAlert> missing_recurring;
    std::vector<RecurringAlert> missing_recurring_income;
    std::vector<RecurringAlert> missing_recurring_expenses;
    bool is_reconciled = false;
    std::int64_t reconciliation_issue_count = 0;
};

struct RankedCategory {
    int rank = 0;
    std::string name;
    std::int64_t total = 0;
    double share = 0;
    std::optional<std::int64_t> average;
    std::int64_t transaction_count = 0;
    std::string high_month;  ///< Jan to Dec
    std::int64_t high_value = 0;
};

/// A completed month with activity and its close state.
struct ReconciliationMonth {
    MonthStatus status;
    std::string name;  ///< e.g. "Mar 2025"
    int number = 0;
};

struct AnnualReport {
    int year = 0;
    bool is_current_year = false;
    std::vector<ReportMonth> months;  ///< January first
    std::vector<std::string> categories;
    std::map<std::string, std::int64_t> category_totals;
    std::vector<RankedCategory> ranked_categories;
    std::int64_t income = 0;
    std::int64_t spending = 0;
    std::int64_t net = 0;
    std::optional<double> savings_rate;
    std::int64_t active_months = 0;
    std::int64_t calendar_completed_active_months = 0;
    std::vector<ReconciliationMonth> reconciliation_months;
    std::int64_t average_months = 0;
    std::optional<std::int64_t> monthly_income_average;
    std::optional<std::int64_t> monthly_spending_average;
    std::optional<std::int64_t> monthly_net_average;
    std::optional<double> monthly_transaction_average;  ///< one decimal
    std::map<std::string, std::optional<std::int64_t>> category_averages;
    std::int64_t unclassified_inflow_count = 0;
    std::vector<RecurringAlert> missing_recurring;
    std::int64_t missing_recurring_count = 0;
    std::int64_t transaction_count = 0;
    std::int64_t max_month_spending = 0;

    /// The whole record, months and cells included, with absent values as null.
    nlohmann::json to_json() const;
};

/*
** One calendar year as a month-by-category matrix of spending with month totals, ranking,
** averages over closed months only, heat values, missing recurring activity and the close state
** of every completed month; today is the local date at the call. Reads the ledger tables;
** writes nothing. A database failure reaches the caller.
*/
AnnualReport annual_report(Db& db, int year, const AnnualReportSources& sources = {});

/// The annual report with the ledger's own sources, kept while the database stays as it was and
/// the local date stays the same (see Db::remembered).
std::shared_ptr<const AnnualReport> kept_annual_report(Db& db, int year);

/// The month before a YYYY-MM month, in the same form. Throws std::invalid_argument otherwise.
std::string _previous_month(std::string_view month);

/*
** Net worth of a monthly snapshot row: the five balance columns minus the two debt columns, in
** cents; no value without a row or when any of the seven is empty.
*/
std::optional<std::int64_t> _snapshot_net_worth(const std::optional<Row>& snapshot);

}  // namespace quorvanta::insights
