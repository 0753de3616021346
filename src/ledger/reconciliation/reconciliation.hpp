#pragma once
/// Statement reconciliation per account and statement period: the ledger activity a statement
/// period holds, and saving a statement with the difference it leaves. Nothing here commits.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.hpp"
#include "core/errors.hpp"
#include "core/money.hpp"

namespace quorvanta::ledger {

inline constexpr std::array<std::string_view, 3> STATEMENT_STATUSES = {"draft", "reconciled",
                                                                       "waived"};

/*
** The signed cleared activity of an account from `period_start` to `period_end`, both included.
** Soft duplicates and the row they point at form one family; each family counts once, through
** one representative chosen before the dates are looked at: an imported row before a hand-made
** or receipt row, the counted row before its duplicates, then the lowest id. Exact beyond 64
** bits. Only reads.
*/
Int128 statement_activity(Db& db, std::int64_t account_id, std::string_view period_start,
                          std::string_view period_end);

/// The account's saved statement reconciliation that ends on `period_end`, or std::nullopt.
/// Only reads.
std::optional<Row> statement_reconciliation_ending(Db& db, std::int64_t account_id,
                                                   std::string_view period_end);

/// A saved statement reconciliation: the stored row and the closing balance it expected.
struct SavedStatement {
    Row row;
    std::int64_t expected_balance_cents = 0;
};

/*
** Inserts or updates the statement of (account, period end): the activity of the period, signed
** for the account's side, explains the change from the opening balance; the closing balance
** minus that expectation is the difference. Audits `statement_reconciliation` / `created` or
** `updated` and reopens every closed month that the old or the new period overlaps. Throws
** ValidationError, checked in this order: "That account no longer exists.", "Statement and
** coverage dates must be valid dates.", "Statement start must be on or before its end date.",
** "Choose a valid reconciliation status.", "Statement balances cannot be negative.", "This
** statement is not reconciled; the unexplained difference is {+0.00}." or "Reconciled statements
** must be imported through the statement end date.". Never commits.
*/
SavedStatement save_statement_reconciliation(
    Db& db, std::int64_t account_id, std::string_view period_start, std::string_view period_end,
    std::optional<std::string_view> imported_through, std::int64_t opening_balance_cents,
    std::int64_t closing_balance_cents, std::string_view status, std::string_view source = "manual",
    std::string_view notes = "");

/// The statement records of every account: how many, and the latest period end among them.
struct StatementProofSummary {
    std::int64_t count = 0;
    std::string latest_period_end;  ///< empty without records
};

/// Counts the saved statement reconciliations. Only reads.
StatementProofSummary statement_proof_summary(Db& db);

/*
** Statement reconciliations still to finish: drafts, and reconciled ones with a difference left;
** period end newest first, then id. Every column plus `account_name`. Only reads.
*/
std::vector<Row> statements_to_reconcile(Db& db);

}  // namespace quorvanta::ledger
