#pragma once
/// Ledger accounts: their kinds and settings, the lists that show them, and finding, creating,
/// aliasing and deactivating an account by name. Every function works on the caller's connection,
/// writes its audit rows there and leaves the commit to the caller; a function that fails changes
/// nothing.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.hpp"

namespace quorvanta::ledger {

/// Account kinds in the order of the kind pickers.
inline constexpr std::array<std::string_view, 12> ACCOUNT_KINDS = {
    "cash",      "checking",         "savings",     "brokerage", "roth_ira", "traditional_ira",
    "roth_401k", "traditional_401k", "credit_card", "mortgage",  "loan",     "other"};

/// Kinds whose new accounts are debts unless the owner says otherwise.
inline constexpr std::array<std::string_view, 3> LIABILITY_DEFAULT_KINDS = {"loan", "mortgage",
                                                                            "credit_card"};

/// The legacy monthly grid's balance columns, each mirrored by at most one
/// account.
inline constexpr std::array<std::string_view, 7> LEGACY_SNAPSHOT_KEYS = {
    "cash_cents",      "ally_savings_cents",  "merrill_taxable_cents", "roth_ira_cents",
    "roth_401k_cents", "mortgage_debt_cents", "parents_debt_cents"};

/// Longest planning note an account may carry, in characters.
inline constexpr std::size_t PLANNING_NOTES_LIMIT = 1000;

/// True for one of ACCOUNT_KINDS.
bool is_account_kind(std::string_view kind);

/// The side a new account of that kind takes when the owner leaves it blank.
std::string_view default_balance_side(std::string_view kind);

/// The trimmed text as "YYYY-MM-DD" when it names a real calendar date, else
/// std::nullopt.
std::optional<std::string> parse_iso_date(std::string_view text);

/// The settings of an account as the owner gives them. Empty dates mean absent.
struct AccountInput {
    std::string name;
    std::string kind = "other";
    std::string institution;
    std::string balance_side = "asset";
    bool include_in_position = false;
    bool include_in_retirement = false;
    bool reconciliation_enabled = false;
    std::string reconciliation_start_date;
    std::string position_start_date;
    std::string planning_notes;
    std::int64_t display_order = 100;
    bool active = true;
};

/// The whole `accounts` row of an id, or std::nullopt when there is none. Only reads.
std::optional<Row> account_record(Db& db, std::int64_t account_id);

/// Active accounts counted in the household position, by display order then
/// name.
std::vector<Row> position_accounts(Db& db);

/// Every account plus `latest_balance_date` and `latest_balance_cents`, active
/// first, then by display order, then name.
std::vector<Row> all_accounts(Db& db);

/*
** Creates an account (no id) or updates one, and returns its id. Writes `accounts`, reopens the
** closed months that a change of reconciliation reaches, and audits `account` / `created` or
** `updated`. Never commits. Throws ValidationError with the owner's sentence (name, kind, side,
** display order, planning notes, the two dates, "That account no longer exists.", or
** "Another account already has that name.").
*/
std::int64_t save_account(Db& db, std::optional<std::int64_t> account_id,
                          const AccountInput& input);

/*
** The id of the account of that name (trimmed, without regard to ASCII case; an inactive account
** is used as it is), creating one with every default when no account has that name. None for a
** blank name. Never commits.
*/
std::optional<std::int64_t> get_or_create_account(Db& db, std::string_view name);

/// The account an institution's exports mean by this alias (trimmed), or none.
std::optional<std::int64_t> account_for_alias(Db& db, std::string_view institution_key,
                                              std::string_view alias);

/*
** Makes the institution's alias (trimmed; a blank one is ignored) mean the account, replacing
** what it meant before. Never commits.
*/
void remember_account_alias(Db& db, std::string_view institution_key, std::string_view alias,
                            std::int64_t account_id);

/// Leaves the account out of entry lists from now on (active = 0). Never commits.
void deactivate_account(Db& db, std::int64_t account_id);

/// Names of the active accounts in the account order (display order, then name).
std::vector<std::string> active_account_names(Db& db);

/// Accounts that track reconciliation start on the day it was switched on. Never commits.
void default_reconciliation_start_dates(Db& db);

/// Every profile has a Cash account that stands for the legacy cash_cents column. Never commits.
void ensure_cash_account(Db& db);

}  // namespace quorvanta::ledger
