#include "ledger/transactions/transaction_list.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>

namespace quorvanta::ledger {

namespace {

constexpr std::int64_t EXPORT_BATCH_ROWS = 2000;

constexpr std::array<std::string_view, 18> EXPORT_COLUMNS = {"id",
                                                             "posted_date",
                                                             "merchant",
                                                             "raw_description",
                                                             "amount",
                                                             "category",
                                                             "account",
                                                             "notes",
                                                             "source",
                                                             "status",
                                                             "reporting_kind",
                                                             "excluded_from_reports",
                                                             "retirement_excluded",
                                                             "review_reason",
                                                             "duplicate_of_id",
                                                             "receipt_count",
                                                             "split_count",
                                                             "transfer_group_id"};

/// A WHERE clause made only of fixed fragments, with the filter values bound.
struct Condition {
    std::string sql;
    Params params;
};

/*
** Counted rows are nearly all rows, so the duplicate index is no help for them: the unary "+"
** keeps SQLite from choosing it (and then sorting the whole ledger) instead of walking the
** posted-date index in list order. The planner's statistics cannot tell it so, since they count
** the rows per value and not how many have none. Soft duplicates are few, and there the index is
** the way in. Between a month's range and a category or account, the statistics let the planner
** choose the range.
** The month filter is a range over the posted-date index rather than substr(), which no index
** can serve: the dates of a month "YYYY-MM" are exactly the texts from "YYYY-MM" up to, but
** excluding, the text whose last digit is one higher (":" follows "9").
*/
Condition filter_condition(const TransactionFilters& filters, bool walk_dates = false) {
    // The unary "+" keeps a category or account index out of the plan, for a page that walks the
    // posted-date index instead (see list_page).
    const std::string_view unindexed = walk_dates ? "+" : "";
    Condition c;
    c.sql =
        filters.duplicates_only() ? "t.duplicate_of_id IS NOT NULL" : "+t.duplicate_of_id IS NULL";
    if (!filters.q.empty()) {
        c.sql += " AND (t.merchant LIKE :q OR t.notes LIKE :q OR t.raw_description LIKE :q)";
        c.params.emplace_back(":q", "%" + filters.q + "%");
    }
    if (filters.month_applies()) {
        std::string end = filters.month;
        end.back() = static_cast<char>(end.back() + 1);
        c.sql += " AND t.posted_date >= :month_start AND t.posted_date < :month_end";
        c.params.emplace_back(":month_start", filters.month);
        c.params.emplace_back(":month_end", end);
    }
    if (filters.category == "Uncategorized") {
        c.sql += " AND ";
        c.sql += unindexed;
        c.sql += "t.category_id IS NULL";
    } else if (!filters.category.empty()) {
        c.sql += " AND ";
        c.sql += unindexed;
        c.sql += "t.category_id IN ";
        c.sql += "(SELECT id FROM categories WHERE name = :category COLLATE BINARY)";
        c.params.emplace_back(":category", filters.category);
    }
    if (!filters.account.empty()) {
        c.sql += " AND ";
        c.sql += unindexed;
        c.sql += "t.account_id IN ";
        c.sql += "(SELECT id FROM accounts WHERE name = :account COLLATE NOCASE)";
        c.params.emplace_back(":account", filters.account);
    }
    return c;
}

void append_csv_field(std::string& out, std::string_view field) {
    if (field.find_first_of(",\"\r\n") == std::string_view::npos) {
        out += field;
        return;
    }
    out += '"';
    for (const char ch : field) {
        if (ch == '"') out += '"';
        out += ch;
    }
    out += '"';
}

void append_csv_row(std::string& out, const std::array<std::string, 18>& fields) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) out += ',';
        append_csv_field(out, fields[i]);
    }
    out += "\r\n";
}

std::string optional_integer(const Value& value) {
    return value.is_null() ? std::string() : std::to_string(value.as_int());
}

}  // namespace

bool TransactionFilters::month_applies() const {
    if (month.size() != 7 || month[4] != '-') return false;
    for (std::size_t i = 0; i < month.size(); ++i) {
        if (i != 4 && (month[i] < '0' || month[i] > '9')) return false;
    }
    return true;
}

namespace {

/*
** Pages by OFFSET over the ids alone, so that the per-row extras (names, receipt and split
** counts, transfer group) are looked up only for the rows on the page. `oldest_first` walks the
** list from its other end; the page's rows come out in list order either way.
*/
std::vector<Row> list_page(Db& db, const TransactionFilters& filters, std::int64_t limit,
                           std::int64_t offset, bool oldest_first, bool walk_dates = false) {
    Condition c = filter_condition(filters, walk_dates);
    c.params.emplace_back(":limit", limit);
    c.params.emplace_back(":offset", offset < 0 ? 0 : offset);
    const std::string walk = oldest_first ? "ORDER BY t.posted_date ASC, t.id ASC"
                                          : "ORDER BY t.posted_date DESC, t.id DESC";
    const std::string sql = R"sql(
        WITH page AS (
            SELECT t.id FROM transactions AS t
            WHERE )sql" + c.sql +
                            "\n            " + walk +
                            R"sql(
            LIMIT :limit OFFSET :offset)
        SELECT t.*, c.name AS category, a.name AS account, d.merchant AS canonical_merchant,
            COALESCE((SELECT r.file_path FROM receipts AS r WHERE r.transaction_id = t.id
                      ORDER BY r.id LIMIT 1), t.receipt_path) AS receipt_display_path,
            (SELECT COUNT(*) FROM receipts AS r WHERE r.transaction_id = t.id) AS receipt_count,
            (SELECT COUNT(*) FROM transaction_splits AS s WHERE s.transaction_id = t.id)
                AS split_count,
            (SELECT m.group_id FROM transfer_group_members AS m WHERE m.transaction_id = t.id)
                AS transfer_group_id
        FROM page
        JOIN transactions AS t ON t.id = page.id
        LEFT JOIN categories AS c ON c.id = t.category_id
        LEFT JOIN accounts AS a ON a.id = t.account_id
        LEFT JOIN transactions AS d ON d.id = t.duplicate_of_id
        ORDER BY t.posted_date DESC, t.id DESC)sql";
    return db.query(sql, c.params);
}

}  // namespace

std::vector<Row> list_transactions(Db& db, const TransactionFilters& filters,
                                   std::optional<std::int64_t> limit, std::int64_t offset) {
    return list_page(db, filters, limit.value_or(-1), offset, false);
}

namespace {

/*
** A category or account filter lets the planner read every matching row through its index and
** sort them, which costs about `total` rows however short the page. Walking the posted-date
** index instead reads about `reach` rows of the list times the ledger's rows over the matching
** ones; the walk is taken when that is fewer.
*/
bool walks_dates(Db& db, const TransactionFilters& filters, std::int64_t limit, std::int64_t reach,
                 std::int64_t total) {
    if (filters.duplicates_only() || total <= limit) return false;
    if (filters.category.empty() && filters.account.empty()) return false;
    // Estimates only, so compared as doubles (no product can overflow).
    const auto ledger_rows = static_cast<double>(counted_transaction_count(db));
    return static_cast<double>(reach) * ledger_rows <
           static_cast<double>(total) * static_cast<double>(total);
}

}  // namespace

std::vector<Row> list_transactions(Db& db, const TransactionFilters& filters, std::int64_t limit,
                                   std::int64_t offset, std::int64_t total) {
    if (offset < 0) offset = 0;
    if (limit < 0 || offset >= total || offset * 2 <= total) {
        return list_page(db, filters, limit, offset, false,
                         limit >= 0 && walks_dates(db, filters, limit, offset + limit, total));
    }
    // Rows offset .. offset + limit - 1 of the newest-first list are, counted from the oldest
    // end, the rows from total - offset - limit (never below 0) up to total - offset - 1.
    const std::int64_t end = total - offset;
    const std::int64_t start = std::max<std::int64_t>(0, end - limit);
    return list_page(db, filters, end - start, start, true,
                     walks_dates(db, filters, limit, end, total));
}

TransactionTotals filtered_transaction_totals(Db& db, const TransactionFilters& filters) {
    const Condition c = filter_condition(filters);
    const auto compute = [&] {
        const auto row = db.query_one(
            "SELECT COUNT(*) AS n, COALESCE(SUM(t.amount_cents / 4294967296), 0) AS quotients, "
            "COALESCE(SUM(t.amount_cents % 4294967296), 0) AS remainders "
            "FROM transactions AS t WHERE " +
                c.sql,
            c.params);
        return row->values();
    };
    // Kept per filter while the database stays as it was, so paging through a search, a month
    // or a category counts its rows once.
    // The key is the condition and its values, each value prefixed by its length.
    std::string key = "transaction totals\n" + c.sql;
    for (const auto& [name, value] : c.params) {
        const std::string text = value.as_text();
        key += "\n" + name + " " + std::to_string(text.size()) + " " + text;
    }
    const auto values = db.remembered(key, compute);
    return {values[0].as_int(), exact_sum(values[1].as_int(), values[2].as_int())};
}

std::int64_t counted_transaction_count(Db& db) {
    return db
        .remembered("counted transactions",
                    [&] {
                        return std::vector<Value>{db.scalar(
                            "SELECT COUNT(*) FROM transactions WHERE duplicate_of_id IS NULL")};
                    })[0]
        .as_int();
}

std::int64_t linked_duplicate_count(Db& db) {
    return db
        .remembered("linked duplicates",
                    [&] {
                        return std::vector<Value>{db.scalar(
                            "SELECT COUNT(*) FROM transactions WHERE duplicate_of_id IS NOT NULL")};
                    })[0]
        .as_int();
}

std::string guard_spreadsheet_text(std::string_view text) {
    if (!text.empty() &&
        std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos) {
        std::string guarded(1, '\'');
        guarded.append(text);
        return guarded;
    }
    return std::string(text);
}

std::string export_amount(std::int64_t cents) {
    const bool negative = cents < 0;
    const std::uint64_t magnitude =
        negative ? 0 - static_cast<std::uint64_t>(cents) : static_cast<std::uint64_t>(cents);
    const std::uint64_t fraction = magnitude % 100;
    std::string out = negative ? "-" : "";
    out += std::to_string(magnitude / 100);
    out += '.';
    out += static_cast<char>('0' + fraction / 10);
    out += static_cast<char>('0' + fraction % 10);
    return out;
}

std::string export_file_name(const TransactionFilters& filters) {
    if (filters.month_applies()) return "quorvanta-transactions-" + filters.month + ".csv";
    return "quorvanta-transactions.csv";
}

/*
** Walks the filtered rows by (posted date, id) keys in list order, a batch at a time, so the
** export of a large ledger costs one batch of rows plus the text being written.
*/
std::string export_transactions_csv(Db& db, const TransactionFilters& filters) {
    std::string out;
    write_transactions_csv(db, filters, [&out](std::string_view piece) { out.append(piece); });
    return out;
}

namespace {

/*
** The connection's file mapping switched off while the export reads: read through the mapping,
** every page of the ledger would stay resident in the server; read the ordinary way, the export
** holds no more than its batch and the connection's small page cache.
*/
class NoMapping {
public:
    explicit NoMapping(Db& db) : db_(db), before_(db.scalar("PRAGMA mmap_size").as_int()) {
        set(0);
    }
    // A failure to set it back would only leave the mapping off.
    ~NoMapping() { set(before_); }
    NoMapping(const NoMapping&) = delete;
    NoMapping& operator=(const NoMapping&) = delete;

private:
    void set(std::int64_t value) {
        const std::string pragma = "PRAGMA mmap_size = " + std::to_string(value);  // ours
        sqlite3_exec(db_.handle(), pragma.c_str(), nullptr, nullptr, nullptr);
    }
    Db& db_;
    const std::int64_t before_;
};

}  // namespace

void write_transactions_csv(Db& db, const TransactionFilters& filters,
                            const std::function<void(std::string_view)>& write) {
    const NoMapping unmapped(db);
    std::string out = "\xEF\xBB\xBF";
    std::array<std::string, 18> fields;
    for (std::size_t i = 0; i < EXPORT_COLUMNS.size(); ++i) fields[i] = EXPORT_COLUMNS[i];
    append_csv_row(out, fields);

    const Condition c = filter_condition(filters);
    const std::string select = R"sql(
        SELECT t.id, t.posted_date, t.merchant, t.raw_description, t.amount_cents,
            c.name AS category, a.name AS account, t.notes, t.source, t.status, t.reporting_kind,
            t.excluded_from_reports, t.retirement_excluded, t.review_reason, t.duplicate_of_id,
            (SELECT COUNT(*) FROM receipts AS r WHERE r.transaction_id = t.id) AS receipt_count,
            (SELECT COUNT(*) FROM transaction_splits AS s WHERE s.transaction_id = t.id)
                AS split_count,
            (SELECT m.group_id FROM transfer_group_members AS m WHERE m.transaction_id = t.id)
                AS transfer_group_id
        FROM transactions AS t
        LEFT JOIN categories AS c ON c.id = t.category_id
        LEFT JOIN accounts AS a ON a.id = t.account_id
        WHERE )sql" + c.sql;
    const std::string order = " ORDER BY t.posted_date DESC, t.id DESC LIMIT :batch";
    const std::string first_sql = select + order;
    const std::string next_sql =
        select + " AND (t.posted_date, t.id) < (:after_date, :after_id)" + order;

    std::optional<std::pair<std::string, std::int64_t>> after;
    while (true) {
        Params params = c.params;
        params.emplace_back(":batch", EXPORT_BATCH_ROWS);
        if (after) {
            params.emplace_back(":after_date", after->first);
            params.emplace_back(":after_id", after->second);
        }
        const auto rows = db.query(after ? next_sql : first_sql, params);
        for (const auto& row : rows) {
            const auto category = row["category"].opt_text();
            fields = {std::to_string(row["id"].as_int()),
                      row["posted_date"].as_text(),
                      guard_spreadsheet_text(row["merchant"].as_text()),
                      guard_spreadsheet_text(row["raw_description"].as_text()),
                      export_amount(row["amount_cents"].as_int()),
                      guard_spreadsheet_text(category.value_or("Uncategorized")),
                      guard_spreadsheet_text(row["account"].as_text()),
                      guard_spreadsheet_text(row["notes"].as_text()),
                      guard_spreadsheet_text(row["source"].as_text()),
                      row["status"].as_text(),
                      row["reporting_kind"].as_text(),
                      std::to_string(row["excluded_from_reports"].as_int()),
                      std::to_string(row["retirement_excluded"].as_int()),
                      guard_spreadsheet_text(row["review_reason"].as_text()),
                      optional_integer(row["duplicate_of_id"]),
                      std::to_string(row["receipt_count"].as_int()),
                      std::to_string(row["split_count"].as_int()),
                      optional_integer(row["transfer_group_id"])};
            append_csv_row(out, fields);
        }
        write(out);
        out.clear();
        if (static_cast<std::int64_t>(rows.size()) < EXPORT_BATCH_ROWS) break;
        after.emplace(rows.back()["posted_date"].as_text(), rows.back()["id"].as_int());
    }
}

std::int64_t transaction_row_count(Db& db) {
    return db.scalar("SELECT COUNT(*) FROM transactions").as_int();
}

}  // namespace quorvanta::ledger
