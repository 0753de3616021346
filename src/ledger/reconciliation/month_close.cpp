// The month close: the counters of a month's open evidence, the statement gap walk, and closing
// and reopening months.

#include "ledger/reconciliation/month_close.hpp"

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/dates.hpp"
#include "ledger/reconciliation/reconciliation.hpp"
#include "ledger/recurring/recurring.hpp"
#include "ledger/transfers/transfers.hpp"

namespace quorvanta::ledger {

namespace {

// The posted dates of a month are the texts from "YYYY-MM" (inclusive) to the next month's
// "YYYY-MM" (exclusive): exactly the dates whose first seven characters are the month.
struct MonthRange {
    std::string month;
    std::string next;
    std::string first_day;
    std::string last_day;

    /// For the queries over posted dates.
    Params posted() const { return {{":from", month}, {":to", next}}; }
    /// For the queries over receipt months.
    Params receipt() const { return {{":month", month}}; }
};

MonthRange month_range(std::string_view month) {
    using namespace std::chrono;
    const year_month first{
        year{std::stoi(std::string(month.substr(0, 4)))},
        std::chrono::month{static_cast<unsigned>(std::stoi(std::string(month.substr(5, 2))))}};
    const sys_days first_day{first / 1};
    const sys_days last_day{first / last};
    const sys_days next_day{(first + months{1}) / 1};
    return MonthRange{std::string(month), dates::format(next_day).substr(0, 7),
                      dates::format(first_day), dates::format(last_day)};
}

std::int64_t count(Db& db, std::string_view sql, const Params& params) {
    return db.scalar(sql, params).as_int();
}

// Transactions that count as the month's activity: counted, reported, of a spending or income
// kind and not filed as a transfer.
constexpr std::string_view ACTIVE_TRANSACTIONS_SQL = R"sql(
    SELECT COUNT(*) FROM transactions AS t LEFT JOIN categories AS c ON c.id = t.category_id
    WHERE t.posted_date >= :from AND t.posted_date < :to
      AND +t.duplicate_of_id IS NULL AND t.excluded_from_reports = 0
      AND t.reporting_kind IN ('auto', 'income', 'expense', 'refund')
      AND (c.name IS NULL OR c.name <> 'Transfers' COLLATE NOCASE))sql";

// Active rows without a category whose splits (if any) do not stand in for one.
constexpr std::string_view UNCATEGORIZED_SQL = R"sql(
    SELECT COUNT(*) FROM transactions AS t LEFT JOIN categories AS c ON c.id = t.category_id
    WHERE t.posted_date >= :from AND t.posted_date < :to
      AND +t.duplicate_of_id IS NULL AND t.excluded_from_reports = 0
      AND t.reporting_kind IN ('auto', 'income', 'expense', 'refund')
      AND (c.name IS NULL OR c.name <> 'Transfers' COLLATE NOCASE)
      AND t.category_id IS NULL
      AND NOT EXISTS (
          SELECT 1 FROM transaction_splits AS s WHERE s.transaction_id = t.id
          GROUP BY s.transaction_id
          HAVING COUNT(*) >= 2 AND SUM(s.amount_cents) = t.amount_cents))sql";

// A pending receipt row that a cleared bank copy already points at is waiting for nothing.
constexpr std::string_view PENDING_SQL = R"sql(
    SELECT COUNT(*) FROM transactions AS t
    WHERE t.posted_date >= :from AND t.posted_date < :to
      AND +t.duplicate_of_id IS NULL AND t.status = 'pending'
      AND NOT (t.source = 'receipt' AND EXISTS (
          SELECT 1 FROM transactions AS d
          WHERE d.duplicate_of_id = t.id AND d.status = 'cleared')))sql";

constexpr std::string_view RECEIPT_REVIEWS_SQL = R"sql(
    SELECT COUNT(*) FROM receipts AS r
    WHERE substr(COALESCE(NULLIF(r.purchase_date, ''), r.created_at), 1, 7) = :month
      AND r.status <> 'matched')sql";

constexpr std::string_view DRAFT_EXTRACTIONS_SQL = R"sql(
    SELECT COUNT(*) FROM receipts AS r
    WHERE substr(COALESCE(NULLIF(r.purchase_date, ''), r.created_at), 1, 7) = :month
      AND EXISTS (SELECT 1 FROM receipt_extractions AS e
                  WHERE e.receipt_id = r.id AND e.status = 'draft'))sql";

constexpr std::string_view IMPORT_REVIEWS_SQL = R"sql(
    SELECT COUNT(*) FROM reconciliation_queue
    WHERE status = 'pending' AND posted_date >= :from AND posted_date < :to)sql";

constexpr std::string_view INVALID_SPLITS_SQL = R"sql(
    SELECT COUNT(*) FROM transactions AS t
    WHERE t.posted_date >= :from AND t.posted_date < :to AND +t.duplicate_of_id IS NULL
      AND EXISTS (
          SELECT 1 FROM transaction_splits AS s WHERE s.transaction_id = t.id
          GROUP BY s.transaction_id
          HAVING COUNT(*) < 2 OR SUM(s.amount_cents) <> t.amount_cents))sql";

// A group counts in every month that holds one of its members. A confirmed pair needs two
// members in two different accounts (a member without an account has none) that cancel out;
// a one-sided group needs exactly one member.
constexpr std::string_view INVALID_TRANSFER_GROUPS_SQL = R"sql(
    SELECT COUNT(*) FROM (
        SELECT g.status AS status, COUNT(*) AS members, SUM(t.amount_cents) AS total,
               COUNT(DISTINCT t.account_id) AS accounts
        FROM transfer_groups AS g
        JOIN transfer_group_members AS m ON m.group_id = g.id
        JOIN transactions AS t ON t.id = m.transaction_id
        WHERE g.id IN (
            SELECT m2.group_id FROM transfer_group_members AS m2
            JOIN transactions AS t2 ON t2.id = m2.transaction_id
            WHERE t2.posted_date >= :from AND t2.posted_date < :to)
        GROUP BY g.id, g.status)
    WHERE (status = 'confirmed' AND (members <> 2 OR total <> 0 OR accounts <> 2))
       OR (status = 'external' AND members <> 1))sql";

struct TransferIssues {
    std::int64_t unpaired = 0;
    std::int64_t invalid_groups = 0;
};

// The one place that counts a month's transfer problems: unpaired transfer-class rows that have
// an account (a row without one blocks no close), and broken transfer groups.
TransferIssues transfer_issues(Db& db, const MonthRange& range) {
    TransferIssues issues;
    issues.unpaired = unpaired_transfer_count(db, range.month, range.next);
    issues.invalid_groups = count(db, INVALID_TRANSFER_GROUPS_SQL, range.posted());
    return issues;
}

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

/*
** The gap walk: for every active reconciled account, a cursor starts at the later of the month's
** first day and the account's applicable start, and each valid statement whose period holds the
** cursor moves it past the statement's end. An account whose cursor stays inside the month has a
** gap. Activity is recomputed only for the statements that the cursor reaches.
*/
std::int64_t account_statement_gaps(Db& db, const MonthRange& range) {
    std::int64_t gaps = 0;
    for (const Row& account : db.query(R"sql(
            SELECT a.id AS id, a.reconciliation_start_date AS start_date,
                   (SELECT MIN(t.posted_date) FROM transactions AS t
                    WHERE t.account_id = a.id) AS earliest
            FROM accounts AS a
            WHERE a.active = 1 AND a.reconciliation_enabled = 1
            ORDER BY a.id)sql")) {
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
            if (!statement_still_valid(db, account_id, statement)) continue;
            const auto end_date = dates::parse(end);
            if (!end_date) continue;
            cursor = dates::format(*end_date + std::chrono::days{1});
        }
        if (cursor <= range.last_day) ++gaps;
    }
    return gaps;
}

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

/// Counts each counter with its own query, in the fixed order.
MonthCloseIssues month_close_issues(Db& db, std::string_view month) {
    const MonthRange range = month_range(validate_month(month));
    const TransferIssues transfers = transfer_issues(db, range);
    const std::int64_t values[] = {count(db, ACTIVE_TRANSACTIONS_SQL, range.posted()),
                                   count(db, UNCATEGORIZED_SQL, range.posted()),
                                   count(db, PENDING_SQL, range.posted()),
                                   count(db, RECEIPT_REVIEWS_SQL, range.receipt()),
                                   count(db, DRAFT_EXTRACTIONS_SQL, range.receipt()),
                                   count(db, IMPORT_REVIEWS_SQL, range.posted()),
                                   count(db, INVALID_SPLITS_SQL, range.posted()),
                                   transfers.unpaired,
                                   transfers.invalid_groups,
                                   account_statement_gaps(db, range),
                                   missing_confirmed_for_month(db, range.month)};
    MonthCloseIssues issues;
    for (std::size_t i = 0; i < MONTH_CLOSE_COUNTERS.size(); ++i) {
        issues.emplace_back(std::string(MONTH_CLOSE_COUNTERS[i]), values[i]);
    }
    return issues;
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
    MonthReconciliationStatus status;
    status.month = validate_month(month);
    if (const auto row =
            db.query_one("SELECT closed_at, note FROM month_reconciliations WHERE month = :month",
                         {{":month", status.month}})) {
        status.closed = true;
        status.stored_closed = true;
        status.closed_at = row->text("closed_at");
        status.note = row->text("note");
    }
    status.issues = month_close_issues(db, status.month);
    status.issue_count = blocking_issue_count(status.issues);
    return status;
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
