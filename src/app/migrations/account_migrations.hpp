#pragma once
/// The migrations of accounts and balances: the legacy monthly balance grid copied into accounts
/// and dated balances, unambiguous account kinds, bank-feed activity of investment and loan
/// accounts, and upgrade-baseline month closes that conflict with today's blockers.

#include <array>
#include <string_view>

#include "core/db.hpp"

namespace quorvanta::app::migrations {

/// One balance column of the legacy monthly grid and the account that takes it over.
struct LegacyBalanceAccount {
    std::string_view column;
    std::string_view name;
    std::string_view kind;
    std::string_view balance_side;
    bool include_in_retirement;
    int display_order;
};

/// Every legacy balance column; each such account counts in the household's position.
inline constexpr std::array<LegacyBalanceAccount, 7> LEGACY_BALANCE_ACCOUNTS = {{
    {"cash_cents", "Cash", "cash", "asset", false, 10},
    {"ally_savings_cents", "HYSA", "savings", "asset", false, 20},
    {"merrill_taxable_cents", "Taxable brokerage", "brokerage", "asset", true, 30},
    {"roth_ira_cents", "Roth IRA", "roth_ira", "asset", true, 40},
    {"roth_401k_cents", "Roth 401(k)", "roth_401k", "asset", true, 50},
    {"mortgage_debt_cents", "Mortgage", "mortgage", "liability", false, 60},
    {"parents_debt_cents", "Other debt", "loan", "liability", false, 70},
}};

/*
** When the legacy grid holds any balance: each legacy column's account (the one holding its key,
** else the one of its name, else a new one) takes the column's settings, and every month with the
** column filled becomes a dated balance on the month's last day unless the account already has
** one then. Throws StartupError when a grid month does not name a calendar month, or when the
** account of a column's name already stands for another column. Never commits.
*/
void migrate_generic_account_balances(Db& db);

/*
** Gives accounts whose names leave no doubt their kind and side and turns reconciliation on; an
** account turned on without a start date starts today, as start-up gives every such account.
** Never commits.
*/
void migrate_high_confidence_account_types(Db& db);

/// Normalises the bank-feed activity of every mapped investment account. Never commits.
void migrate_simplefin_investment_activity(Db& db);

/// Normalises the bank-feed activity of every mapped mortgage or loan account. Never commits.
void migrate_simplefin_liability_activity(Db& db);

/// Reopens the baseline closes that now have blockers, with an audit row each. Never commits.
void migrate_validate_baseline_reconciliations(Db& db);

}  // namespace quorvanta::app::migrations
