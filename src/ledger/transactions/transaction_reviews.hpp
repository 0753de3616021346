#pragma once
/// The counted rows that still need the owner's attention: uncategorised, pending and unevenly
/// split transactions, and the months that hold transactions. Everything here only reads.

#include <string>
#include <string_view>
#include <vector>

#include "core/db.hpp"

namespace quorvanta::ledger {

/*
** Counted rows (no duplicate link) without a category, not excluded from reports, of stored kind
** auto, income, refund or expense and without a valid split (two or more splits adding up to the
** amount), newest posted date and id first. Columns: id, posted_date, merchant, amount_cents,
** account (name or NULL), updated_at, status, reporting_kind, retirement_excluded, notes.
*/
std::vector<Row> uncategorized_transaction_rows(Db& db);

/*
** Counted pending rows, newest first, except those that have a cleared duplicate copy and the
** receipt placeholders (source "receipt") posted on or after `current_month_start`
** (YYYY-MM-DD). Columns as uncategorized_transaction_rows plus `source`.
*/
std::vector<Row> pending_transaction_rows(Db& db, std::string_view current_month_start);

/*
** Counted rows whose splits number fewer than two or do not add up to the amount, newest
** first. Columns: id, posted_date, merchant, amount_cents, split_count, split_total_cents.
*/
std::vector<Row> unbalanced_split_rows(Db& db);

/// The YYYY-MM months before `month` that hold at least one counted transaction, newest first.
std::vector<std::string> transaction_months_before(Db& db, std::string_view month);

}  // namespace quorvanta::ledger
