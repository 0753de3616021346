#pragma once
/// The transactions list: its filters, the page query, the totals and the CSV export. Every
/// filter and the ordering are applied by SQLite (over the posted-date, category, account and
/// duplicate indexes), never by walking rows in memory. Everything here only reads.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.hpp"
#include "core/money.hpp"

namespace quorvanta::ledger {

/// Rows on one page of the transactions list.
inline constexpr std::int64_t TRANSACTION_PAGE_SIZE = 100;

/// The list's filters, each trimmed; empty means not given.
struct TransactionFilters {
    std::string q;         ///< substring of merchant, notes or raw description; % and _ match runs
    std::string month;     ///< applied only in the form YYYY-MM
    std::string category;  ///< the exact category name, "Uncategorized" for rows without one
    std::string account;   ///< the account name, without regard to case
    std::string view;      ///< "duplicates" lists only soft duplicates; otherwise they are hidden

    bool duplicates_only() const { return view == "duplicates"; }
    /// True when `month` is four digits, "-", two digits.
    bool month_applies() const;
};

/// Count and amount of the rows that pass the filters.
struct TransactionTotals {
    std::int64_t count = 0;
    Int128 amount_cents = 0;  ///< exact: a sum of stored amounts may pass 64 bits
};

/*
** The filtered rows, newest posted date first, then highest id, from `offset` on and at most
** `limit` of them (all when none). Each row has every column of `transactions` plus `category`
** and `account` (names), `canonical_merchant` (merchant of the row a duplicate points at),
** `receipt_display_path` (file of its first receipt by id, else its own `receipt_path`),
** `receipt_count`, `split_count` and `transfer_group_id`.
*/
std::vector<Row> list_transactions(Db& db, const TransactionFilters& filters,
                                   std::optional<std::int64_t> limit, std::int64_t offset = 0);
/*
** The same page when the caller knows how many rows pass the filters (`total`, from
** filtered_transaction_totals): a page past the middle is read from the oldest end, so that
** no page walks more than half of the rows before its own.
*/
std::vector<Row> list_transactions(Db& db, const TransactionFilters& filters, std::int64_t limit,
                                   std::int64_t offset, std::int64_t total);

/// Count and sum of the filtered rows (no paging).
TransactionTotals filtered_transaction_totals(Db& db, const TransactionFilters& filters);

/// Rows that are not soft duplicates, and rows that are.
std::int64_t counted_transaction_count(Db& db);
std::int64_t linked_duplicate_count(Db& db);

/// A text cell for a spreadsheet: a leading "'" when it begins with "=", "+", "-", "@", a tab or a
/// carriage return, so that no spreadsheet runs it as a formula.
std::string guard_spreadsheet_text(std::string_view text);

/// Cents as export dollars: two decimals, "-" for money out ("-12.34").
std::string export_amount(std::int64_t cents);

/// "quorvanta-transactions.csv", or "quorvanta-transactions-{month}.csv" under a month filter.
std::string export_file_name(const TransactionFilters& filters);

/*
** The CSV export of the filtered rows in list order, without paging: a byte-order mark, a header
** row, fields quoted only when they hold a comma, a quote or a line break, CR LF after every row.
** Reads the rows in bounded batches so that a large ledger never sits in memory as rows.
*/
std::string export_transactions_csv(Db& db, const TransactionFilters& filters);
/// The same export handed to `write` a batch of rows at a time, as it is made.
void write_transactions_csv(Db& db, const TransactionFilters& filters,
                            const std::function<void(std::string_view)>& write);

/// Every row of the ledger, soft duplicates included.
std::int64_t transaction_row_count(Db& db);

}  // namespace quorvanta::ledger
