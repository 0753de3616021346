#pragma once
/// Ledger accounts, their dated balances, the balances that evidence rows own,
/// and the clean-up of duplicate and empty accounts. Every function works on
/// the caller's connection, writes its audit rows there and leaves the commit
/// to the caller; a function that fails changes nothing.

#include <array>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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

/// Active accounts counted in the household position, by display order then
/// name.
std::vector<Row> position_accounts(Db& db);

/// Every account plus `latest_balance_date` and `latest_balance_cents`, active
/// first, then by display order, then name.
std::vector<Row> all_accounts(Db& db);

/*
** Creates an account (no id) or updates one, and returns its id. Writes
*`accounts`, reopens the
** closed months that a change of reconciliation reaches, and audits `account` /
*`created` or
** `updated`. Never commits. Throws ValidationError with the owner's sentence
*(name, kind, side,
** display order, planning notes, the two dates, "That account no longer
*exists.", or
** "Another account already has that name.").
*/
std::int64_t save_account(Db& db, std::optional<std::int64_t> account_id,
                          const AccountInput& input);

/// How many records of each kind refer to one account, in a fixed order.
struct AccountReferenceSummary {
    std::vector<std::pair<std::string, std::int64_t>> counts;

    std::int64_t total() const;
    /// The count under a table name (or `bank_sync_connections`,
    /// `pending_reconciliation`).
    std::int64_t count(std::string_view key) const;
    /// An object of the counts by name.
    nlohmann::json to_json() const;
};

/*
** Counts the records that refer to an account: the eleven tables that hold its
*id, the bank
** connections that name it and the pending import reviews that name it. Only
*reads. Throws
** ValidationError "Account cleanup is unavailable until this newer account
*reference is
** supported: ..." for a reference the count does not know, or "That account no
*longer exists.".
*/
AccountReferenceSummary account_reference_summary(Db& db, std::int64_t account_id);

/// What a consolidation did.
struct ConsolidationResult {
    std::int64_t source_id = 0;
    std::string source_name;
    std::string archived_name;
    std::int64_t target_id = 0;
    std::string target_name;
    AccountReferenceSummary references;  ///< the source's references before the move
};

/*
** Moves everything that refers to the source account onto the target, merges
*their settings on
** the target, archives the source as "{name} (merged #{id})" and audits
** `account_consolidation` / `consolidated`. Refuses overlapping dated histories
*and automatic
** mappings. Never commits. Throws ValidationError with the owner's sentence.
*/
ConsolidationResult consolidate_accounts(Db& db, std::int64_t source_id, std::int64_t target_id);

/// The account a deletion removed.
struct DeletedAccount {
    std::int64_t id = 0;
    std::string name;
};

/*
** Deletes an account that nothing refers to, once the owner has typed its exact
*name, and
** audits `account` / `deleted`. Never commits. Throws ValidationError with the
*owner's sentence.
*/
DeletedAccount delete_empty_account(Db& db, std::int64_t account_id, std::string_view confirmation);

/*
** Writes the account's balance magnitude on a date (absent: deletes that date's
*balance) and
** audits `account_balance`. A balance written here belongs to no evidence.
*Never commits.
** Throws ValidationError "That account no longer exists.", "Choose a valid
*balance date." or
** "Balances use a positive magnitude; account type supplies the sign.".
*/
void save_balance(Db& db, std::int64_t account_id, std::string_view date,
                  std::optional<std::int64_t> balance_cents,
                  std::string_view source = "inline edit", std::string_view notes = "");

/// The balance an evidence row displaced, kept on that row so that deleting it
/// can restore it.
struct PriorBalanceState {
    bool existed = false;
    std::optional<std::int64_t> cents;
    std::optional<std::string> source;
    std::optional<std::string> notes;

    bool operator==(const PriorBalanceState&) const = default;
};

/*
** The prior balance an evidence row (a retirement statement, a mortgage
*payment) keeps when it
** is saved for (account, date). `existing` is the evidence's stored row for
*that key, with its
** `id` and `prior_balance_*` columns, and `existing_balance_cents` the balance
*it wrote last
** time. While the date's balance is still exactly the one that row wrote, its
*stored prior is
** kept; otherwise the current balance (or none) becomes the prior. Only reads.
*/
PriorBalanceState prior_balance_state_for_evidence_save(
    Db& db, std::int64_t account_id, std::string_view date, std::string_view evidence_type,
    const std::optional<Row>& existing, std::optional<std::int64_t> existing_balance_cents,
    std::string_view balance_source, std::string_view balance_notes);

/// The balance an evidence row writes, and who it is.
struct EvidenceBalance {
    std::int64_t account_id = 0;
    std::string date;
    std::string evidence_type;
    std::int64_t evidence_record_id = 0;
    std::int64_t balance_cents = 0;
    std::string source;
    std::string notes;
};

/*
** Writes (insert or update) the date's balance as owned by the evidence row.
*The caller has
** stored the prior state first. Never commits.
*/
void write_evidence_owned_balance(Db& db, const EvidenceBalance& evidence);

/*
** On deletion of an evidence row: when the date's balance is still exactly the
*one the row
** wrote, puts the prior balance back (source "manual" when it had none, owner
*cleared) or
** deletes the balance when there was no prior one, and returns true. A balance
*changed since
** is left alone (false). Never commits.
*/
bool restore_evidence_owned_balance(Db& db, const EvidenceBalance& evidence,
                                    const PriorBalanceState& prior);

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
