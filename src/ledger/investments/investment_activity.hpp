#pragma once
/// Provider activity of investment and loan accounts kept out of household cash flow: the rows
/// stay for audit, investment allocation legs become one generated contribution per date, and
/// lender-side loan detail leaves the paying cash account's row as the counted record.

#include <cstdint>
#include <string_view>

#include "core/db.hpp"
#include "ledger/investments/investments.hpp"

namespace quorvanta::ledger {

/// What one investment normalisation changed.
struct InvestmentActivityResult {
    int excluded = 0;
    int flows_created = 0;
    int flows_updated = 0;
    int flows_deleted = 0;

    bool operator==(const InvestmentActivityResult&) const = default;
};

/// The source key of the generated contribution of an account on a date.
std::string generated_contribution_key(std::int64_t account_id, std::string_view date);

/*
** For a ledger account of an investment kind: excludes its bank-feed rows (source
** "simplefin:...") from reports and keeps one generated contribution flow per date with
** contribution rows, the negated net of those rows; a date that nets to zero or less, or no
** longer has contribution rows, loses its generated flow. Repeatable. Writes `transactions`,
** `account_external_flows` and their audit rows (`provider_account_row_id` names the feed's
** account in them). Does nothing for another kind or a missing account. Never commits.
*/
InvestmentActivityResult normalize_simplefin_investment_activity(
    Db& db, std::int64_t provider_account_row_id, std::int64_t ledger_account_id);

/*
** For a ledger account of a liability detail kind: every bank-feed row that is counted, has
** another reporting kind than `auto` or sits in "Transfers" becomes excluded, `auto`, and
** leaves "Transfers" (other categories stay). Returns the number of rows changed and audits
** them once. Does nothing for another kind or a missing account. Never commits.
*/
int normalize_simplefin_liability_activity(Db& db, std::int64_t provider_account_row_id,
                                           std::int64_t ledger_account_id);

}  // namespace quorvanta::ledger
