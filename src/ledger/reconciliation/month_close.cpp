// The month close: the counters of a month's open evidence, the statement gap walk, and closing
// and reopening months.

#include "ledger/reconciliation/month_close.hpp"

#include <map>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/dates.hpp"
#include "core/month_windows.hpp"
#include "ledger/reconciliation/reconciliation.hpp"
#include "ledger/recurring/recurring.hpp"
#include "ledger/transfers/transfers.hpp"

namespace quorvanta::ledger {

namespace {

// The posted dates of a month are the texts from "YYYY-MM" (inclusive) to the next month's
// "YYYY-MM" (exclusive): exactly the dates whose first seven characters are the month.
struct MonthRange {
    std::string month;
    std::string first_day;
    std::string last_day;
};

MonthRange month_range(std::string_view month) {
    using namespace std::chrono;
    const year_month first{
        year{std::stoi(std::string(month.substr(0, 4)))},
        std::chrono::month{static_cast<unsigned>(std::stoi(std::string(month.substr(5, 2))))}};
    const sys_days first_day{first / 1};
    const sys_days last_day{first / last};
    return MonthRange{std::string(month), dates::format(first_day), dates::format(last_day)};
}

/// Counts by month; a month without rows is absent.
using MonthCounts = std::map<std::string, std::int64_t>;

/// A counter whose query (over `month_windows`) returns `month` and `n` rows.
MonthCounts count_grouped(Db& db, const MonthWindows& windows, std::string_view query) {
    MonthCounts counts;
    for (const Row& row : db.query("WITH " + windows.cte + std::string(query), windows.params)) {
        counts[row.text("month")] = row.integer("n");
    }
    return counts;
}

/*
** The counters over a month's own transactions, which all leave soft duplicates out, in one pass
** over the rows of every month window. Nearly every row is counted, so the unary "+" keeps the
** planner on the posted-date range rather than the duplicate index.
** - active: reported, of a spending or income kind and not filed as a transfer;
** - uncategorized: active, without a category, and without splits that stand in for one;
** - pending: pending, except a receipt row that a cleared bank copy already points at;
** - invalid splits: split rows that are fewer than two or do not add up.
*/
constexpr std::string_view TRANSACTION_COUNTERS_SQL = R"sql(
    SELECT w.month AS month,
           SUM(CASE WHEN r.active THEN 1 ELSE 0 END) AS active,
           SUM(CASE WHEN r.active AND r.category_id IS NULL AND NOT EXISTS (
                   SELECT 1 FROM transaction_splits AS s WHERE s.transaction_id = r.id
                   GROUP BY s.transaction_id
                   HAVING COUNT(*) >= 2 AND SUM(s.amount_cents) = r.amount_cents)
               THEN 1 ELSE 0 END) AS uncategorized,
           SUM(CASE WHEN r.status = 'pending' AND NOT (r.source = 'receipt' AND EXISTS (
                   SELECT 1 FROM transactions AS d
                   WHERE d.duplicate_of_id = r.id AND d.status = 'cleared'))
               THEN 1 ELSE 0 END) AS pending,
           SUM(CASE WHEN EXISTS (
                   SELECT 1 FROM transaction_splits AS s WHERE s.transaction_id = r.id
                   GROUP BY s.transaction_id
                   HAVING COUNT(*) < 2 OR SUM(s.amount_cents) <> r.amount_cents)
               THEN 1 ELSE 0 END) AS invalid_splits
    FROM month_windows AS w
    JOIN (
        SELECT t.id AS id, t.posted_date AS posted_date, t.category_id AS category_id,
               t.amount_cents AS amount_cents, t.status AS status, t.source AS source,
               t.excluded_from_reports = 0
                   AND t.reporting_kind IN ('auto', 'income', 'expense', 'refund')
                   AND (c.name IS NULL OR c.name <> 'Transfers' COLLATE NOCASE) AS active
        FROM transactions AS t LEFT JOIN categories AS c ON c.id = t.category_id
        WHERE +t.duplicate_of_id IS NULL) AS r
      ON r.posted_date >= w.month AND r.posted_date < w.next
    GROUP BY w.month)sql";

struct TransactionCounters {
    MonthCounts active;
    MonthCounts uncategorized;
    MonthCounts pending;
    MonthCounts invalid_splits;
};

TransactionCounters transaction_counters(Db& db, const MonthWindows& windows) {
    TransactionCounters out;
    for (const Row& row :
         db.query("WITH " + windows.cte + std::string(TRANSACTION_COUNTERS_SQL), windows.params)) {
        const std::string month = row.text("month");
        out.active[month] = row.integer("active");
        out.uncategorized[month] = row.integer("uncategorized");
        out.pending[month] = row.integer("pending");
        out.invalid_splits[month] = row.integer("invalid_splits");
    }
    return out;
}

// A receipt belongs to the month of its purchase date, or of its creation time without one.
constexpr std::string_view RECEIPT_REVIEWS_SQL = R"sql(
    SELECT substr(COALESCE(NULLIF(r.purchase_date, ''), r.created_at), 1, 7) AS month,
           COUNT(*) AS n
    FROM receipts AS r
    WHERE substr(COALESCE(NULLIF(r.purchase_date, ''), r.created_at), 1, 7)
              IN (SELECT month FROM month_windows)
      AND r.status <> 'matched'
    GROUP BY 1)sql";

constexpr std::string_view DRAFT_EXTRACTIONS_SQL = R"sql(
    SELECT substr(COALESCE(NULLIF(r.purchase_date, ''), r.created_at), 1, 7) AS month,
           COUNT(*) AS n
    FROM receipts AS r
    WHERE substr(COALESCE(NULLIF(r.purchase_date, ''), r.created_at), 1, 7)
              IN (SELECT month FROM month_windows)
      AND EXISTS (SELECT 1 FROM receipt_extractions AS e
                  WHERE e.receipt_id = r.id AND e.status = 'draft')
    GROUP BY 1)sql";

constexpr std::string_view IMPORT_REVIEWS_SQL = R"sql(
    SELECT w.month AS month, COUNT(*) AS n FROM month_windows AS w
    JOIN reconciliation_queue AS q ON q.posted_date >= w.month AND q.posted_date < w.next
    WHERE q.status = 'pending'
    GROUP BY w.month)sql";

// A group counts in every month that holds one of its members. A confirmed pair needs two
// members in two different accounts (a member without an account has none) that cancel out;
// a one-sided group needs exactly one member.
constexpr std::string_view INVALID_TRANSFER_GROUPS_SQL = R"sql(,
    group_months AS (
        SELECT DISTINCT w.month AS month, m.group_id AS group_id FROM month_windows AS w
        JOIN transactions AS t ON t.posted_date >= w.month AND t.posted_date < w.next
        JOIN transfer_group_members AS m ON m.transaction_id = t.id),
    invalid_groups AS (
        SELECT id FROM (
            SELECT g.id AS id, g.status AS status, COUNT(*) AS members,
                   SUM(t.amount_cents) AS total, COUNT(DISTINCT t.account_id) AS accounts
            FROM transfer_groups AS g
            JOIN transfer_group_members AS m ON m.group_id = g.id
            JOIN transactions AS t ON t.id = m.transaction_id
            WHERE g.id IN (SELECT group_id FROM group_months)
            GROUP BY g.id, g.status)
        WHERE (status = 'confirmed' AND (members <> 2 OR total <> 0 OR accounts <> 2))
           OR (status = 'external' AND members <> 1))
    SELECT month, COUNT(*) AS n FROM group_months
    WHERE group_id IN (SELECT id FROM invalid_groups)
    GROUP BY month)sql";

// Whether a statement still proves its period: imported through its end, accepted (waived, or
// without a difference), and reconciled against the activity the ledger holds now.
bool statement_still_valid(Db& db, std::int64_t account_id, const Row& statement) {
    const auto coverage = statement["imported_through"].opt_text();
    const std::string end = statement.text("period_end");
    if (!coverage || *coverage < end) return false;
    if (statement.text("status") != "waived" && statement.integer("difference_cents") != 0) {
        return false;
    }
    return statement.integer("activity_cents") ==
           statement_activity(db, account_id, statement.text("period_start"), end);
}

/// A statement's validity, computed once however many months' walks reach it.
using StatementValidity = std::map<std::int64_t, bool>;

/*
** The gap walk: for every active reconciled account, a cursor starts at the later of the month's
** first day and the account's applicable start, and each valid statement whose period holds the
** cursor moves it past the statement's end. An account whose cursor stays inside the month has a
** gap. Activity is recomputed only for the statements that the cursor reaches.
*/
std::int64_t account_statement_gaps(Db& db, const MonthRange& range,
                                    const std::vector<Row>& accounts, StatementValidity& validity) {
    std::int64_t gaps = 0;
    for (const Row& account : accounts) {
        std::string applicable = account.text("start_date");
        if (applicable.empty()) applicable = account.text("earliest");
        if (applicable.empty()) applicable = range.first_day;
        if (applicable > range.last_day) continue;

        const std::int64_t account_id = account.integer("id");
        std::string cursor = std::max(range.first_day, applicable);
        for (const Row& statement : db.query(R"sql(
                SELECT * FROM account_statement_reconciliations
                WHERE account_id = :account AND status IN ('reconciled', 'waived')
                  AND period_start <= :last AND period_end >= :first
                ORDER BY period_start, period_end)sql",
                                             {{":account", account_id},
                                              {":first", range.first_day},
                                              {":last", range.last_day}})) {
            if (cursor > range.last_day) break;
            const std::string start = statement.text("period_start");
            const std::string end = statement.text("period_end");
            if (start > cursor || end < cursor) continue;
            const std::int64_t id = statement.integer("id");
            auto known = validity.find(id);
            if (known == validity.end()) {
                known =
                    validity.emplace(id, statement_still_valid(db, account_id, statement)).first;
            }
            if (!known->second) continue;
            const auto end_date = dates::parse(end);
            if (!end_date) continue;
            cursor = dates::format(*end_date + std::chrono::days{1});
        }
        if (cursor <= range.last_day) ++gaps;
    }
    return gaps;
}

/// The active reconciled accounts with their reconciliation start and earliest posting.
std::vector<Row> reconciled_accounts(Db& db) {
    return db.query(R"sql(
        SELECT a.id AS id, a.reconciliation_start_date AS start_date,
               (SELECT MIN(t.posted_date) FROM transactions AS t
                WHERE t.account_id = a.id) AS earliest
        FROM accounts AS a
        WHERE a.active = 1 AND a.reconciliation_enabled = 1
        ORDER BY a.id)sql");
}

/*
** The counters of validated months, by month: each counter is one query over all the months
** grouped by month, the gap walk checks each statement once, and the confirmed commitments'
** gaps are worked out once per year.
*/
std::map<std::string, MonthCloseIssues> close_issues_by_month(
    Db& db, const std::vector<std::string>& months,
    const std::map<std::string, MonthTransactionCounts>* counted = nullptr) {
    const MonthWindows windows = month_windows(months);
    TransactionCounters transactions;
    if (counted == nullptr) {
        transactions = transaction_counters(db, windows);
    } else {
        for (const auto& [month, counts] : *counted) {
            transactions.active[month] = counts.active;
            transactions.uncategorized[month] = counts.uncategorized;
            transactions.pending[month] = counts.pending;
            transactions.invalid_splits[month] = counts.invalid_splits;
        }
    }
    const MonthCounts receipt_reviews = count_grouped(db, windows, RECEIPT_REVIEWS_SQL);
    const MonthCounts draft_extractions = count_grouped(db, windows, DRAFT_EXTRACTIONS_SQL);
    const MonthCounts import_reviews = count_grouped(db, windows, IMPORT_REVIEWS_SQL);
    // The one place that counts a month's transfer problems: unpaired transfer-class rows that
    // have an account (a row without one blocks no close), and broken transfer groups.
    const MonthCounts unpaired = unpaired_transfer_counts(db, windows);
    const MonthCounts invalid_groups = count_grouped(db, windows, INVALID_TRANSFER_GROUPS_SQL);

    const std::vector<Row> accounts = reconciled_accounts(db);
    StatementValidity validity;
    std::map<int, MonthCounts> recurring_gaps;  // by year
    auto of = [](const MonthCounts& counts, const std::string& month) {
        const auto found = counts.find(month);
        return found == counts.end() ? std::int64_t{0} : found->second;
    };

    std::map<std::string, MonthCloseIssues> out;
    for (const std::string& month : months) {
        const int year = std::stoi(month.substr(0, 4));
        if (recurring_gaps.count(year) == 0) {
            MonthCounts& gaps = recurring_gaps[year];
            for (const auto& alert : confirmed_recurring_alerts(db, year)) ++gaps[alert.month];
        }
        const std::int64_t values[] = {
            of(transactions.active, month),
            of(transactions.uncategorized, month),
            of(transactions.pending, month),
            of(receipt_reviews, month),
            of(draft_extractions, month),
            of(import_reviews, month),
            of(transactions.invalid_splits, month),
            of(unpaired, month),
            of(invalid_groups, month),
            account_statement_gaps(db, month_range(month), accounts, validity),
            of(recurring_gaps[year], month)};
        MonthCloseIssues issues;
        for (std::size_t i = 0; i < MONTH_CLOSE_COUNTERS.size(); ++i) {
            issues.emplace_back(std::string(MONTH_CLOSE_COUNTERS[i]), values[i]);
        }
        out[month] = std::move(issues);
    }
    return out;
}

}  // namespace

std::map<std::string, std::int64_t> account_statement_gap_counts(
    Db& db, const std::vector<std::string>& months) {
    std::map<std::string, std::int64_t> out;
    const std::vector<Row> accounts = reconciled_accounts(db);
    StatementValidity validity;
    for (const std::string& month : months) {
        const std::string checked = validate_month(month);
        out[checked] = accounts.empty()
                           ? 0
                           : account_statement_gaps(db, month_range(checked), accounts, validity);
    }
    return out;
}

namespace {

std::string refusal_sentence(const std::string& month, const MonthCloseIssues& issues) {
    std::string parts;
    for (std::size_t i = 1; i < issues.size(); ++i) {
        const std::int64_t n = issues[i].second;
        if (n == 0) continue;
        if (!parts.empty()) parts += ", ";
        parts += std::to_string(n) + " " + std::string(MONTH_CLOSE_LABELS[i - 1]);
        if (n != 1) parts += "s";
    }
    return month + " cannot be closed yet: " + parts + ".";
}

}  // namespace

MonthCloseBlocked::MonthCloseBlocked(std::string month, MonthCloseIssues issues)
    : ValidationError(refusal_sentence(month, issues)),
      month_(std::move(month)),
      issues_(std::move(issues)) {}

std::string validate_month(std::string_view month) {
    auto digit = [&](std::size_t i) { return month[i] >= '0' && month[i] <= '9'; };
    const bool shaped = month.size() == 7 && digit(0) && digit(1) && digit(2) && digit(3) &&
                        month[4] == '-' && digit(5) && digit(6);
    const bool real =
        shaped && ((month[5] == '0' && month[6] != '0') || (month[5] == '1' && month[6] <= '2'));
    if (!real) throw ValidationError("Choose a valid reconciliation month.");
    return std::string(month);
}

MonthCloseIssues month_close_issues(Db& db, std::string_view month) {
    const std::string checked = validate_month(month);
    return close_issues_by_month(db, {checked}).at(checked);
}

std::int64_t blocking_issue_count(const MonthCloseIssues& issues) {
    std::int64_t total = 0;
    for (const auto& [name, n] : issues) {
        if (name != MONTH_CLOSE_COUNTERS[0]) total += n;
    }
    return total;
}

nlohmann::json MonthReconciliationStatus::to_json() const {
    nlohmann::json counters = nlohmann::json::object();
    for (const auto& [name, n] : issues) counters[name] = n;
    return {{"month", month},
            {"closed", closed},
            {"stored_closed", stored_closed},
            {"closed_at", closed_at},
            {"note", note},
            {"issues", counters},
            {"issue_count", issue_count}};
}

MonthReconciliationStatus month_reconciliation_status(Db& db, std::string_view month) {
    return month_reconciliation_statuses(db, {std::string(month)}).front();
}

namespace {

std::vector<MonthReconciliationStatus> statuses_of(
    Db& db, const std::vector<std::string>& months,
    const std::map<std::string, MonthTransactionCounts>* counted) {
    std::vector<MonthReconciliationStatus> out;
    if (months.empty()) return out;
    std::vector<std::string> checked;
    for (const std::string& month : months) checked.push_back(validate_month(month));
    std::map<std::string, MonthCloseIssues> issues = close_issues_by_month(db, checked, counted);
    const MonthWindows windows = month_windows(checked);
    std::map<std::string, Row> stored;
    for (Row& row : db.query("WITH " + windows.cte + R"sql(
            SELECT r.month AS month, r.closed_at AS closed_at, r.note AS note
            FROM month_reconciliations AS r
            WHERE r.month IN (SELECT month FROM month_windows))sql",
                             windows.params)) {
        const std::string key = row.text("month");
        stored.emplace(key, std::move(row));
    }
    for (const std::string& month : checked) {
        MonthReconciliationStatus status;
        status.month = month;
        if (const auto row = stored.find(month); row != stored.end()) {
            status.closed = true;
            status.stored_closed = true;
            status.closed_at = row->second.text("closed_at");
            status.note = row->second.text("note");
        }
        status.issues = issues.at(month);
        status.issue_count = blocking_issue_count(status.issues);
        out.push_back(std::move(status));
    }
    return out;
}

}  // namespace

std::vector<MonthReconciliationStatus> month_reconciliation_statuses(
    Db& db, const std::vector<std::string>& months) {
    return statuses_of(db, months, nullptr);
}

std::vector<MonthReconciliationStatus> month_reconciliation_statuses(
    Db& db, const std::vector<std::string>& months,
    const std::map<std::string, MonthTransactionCounts>& counted) {
    return statuses_of(db, months, &counted);
}

void close_month(Db& db, std::string_view month) {
    const std::string checked = validate_month(month);
    const std::string current = clock::local_date(clock::now()).substr(0, 7);
    if (checked >= current) {
        throw ValidationError("Only a finished calendar month can be reconciled.");
    }
    MonthCloseIssues issues = month_close_issues(db, checked);
    if (issues.front().second == 0) {
        throw ValidationError("A month without ledger activity does not need to be closed.");
    }
    if (blocking_issue_count(issues) > 0) throw MonthCloseBlocked(checked, std::move(issues));
    db.execute(R"sql(
        INSERT OR REPLACE INTO month_reconciliations (month, closed_at, note)
        VALUES (:month, :now, :note))sql",
               {{":month", checked},
                {":now", clock::sql_timestamp(clock::now())},
                {":note", OWNER_CLOSE_NOTE}});
}

void reopen_month(Db& db, std::string_view month) {
    db.execute("DELETE FROM month_reconciliations WHERE month = :month",
               {{":month", validate_month(month)}});
}

/*
** A stored baseline month that is not a valid month text cannot be checked and is left as it is.
*/
std::vector<std::string> reopen_invalid_baseline_months(Db& db) {
    std::vector<std::string> reopened;
    for (const Row& row :
         db.query("SELECT month FROM month_reconciliations WHERE note = :note ORDER BY month",
                  {{":note", BASELINE_CLOSE_NOTE}})) {
        const std::string month = row.text("month");
        try {
            validate_month(month);
        } catch (const ValidationError&) {
            continue;
        }
        if (blocking_issue_count(month_close_issues(db, month)) == 0) continue;
        db.execute("DELETE FROM month_reconciliations WHERE month = :month", {{":month", month}});
        reopened.push_back(month);
    }
    return reopened;
}

std::vector<std::string> closed_months_overlapping(Db& db, std::string_view first_date,
                                                   std::string_view last_date) {
    std::vector<std::string> months;
    for (const Row& row : db.query(R"sql(
            SELECT month FROM month_reconciliations
            WHERE month >= substr(:first, 1, 7) AND month <= substr(:last, 1, 7)
            ORDER BY month)sql",
                                   {{":first", first_date}, {":last", last_date}})) {
        months.push_back(row.text("month"));
    }
    return months;
}

void reopen_months_overlapping(Db& db, std::string_view first_date,
                               std::optional<std::string_view> last_date) {
    if (last_date) {
        db.execute(R"sql(
            DELETE FROM month_reconciliations
            WHERE month >= substr(:first, 1, 7) AND month <= substr(:last, 1, 7))sql",
                   {{":first", first_date}, {":last", *last_date}});
    } else {
        db.execute("DELETE FROM month_reconciliations WHERE month >= substr(:first, 1, 7)",
                   {{":first", first_date}});
    }
}

}  // namespace quorvanta::ledger
