#pragma once
/// Dated account balances, and the balances that evidence rows (retirement statements, mortgage
/// payments) write and own. Every function leaves the commit to the caller.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.hpp"

namespace quorvanta::ledger {

/*
** Writes the account's balance magnitude on a date (absent: deletes that date's balance) and
** audits `account_balance`. A balance written here belongs to no evidence. Never commits.
** Throws ValidationError "That account no longer exists.", "Choose a valid balance date." or
** "Balances use a positive magnitude; account type supplies the sign.".
*/
void save_balance(Db& db, std::int64_t account_id, std::string_view date,
                  std::optional<std::int64_t> balance_cents,
                  std::string_view source = "inline edit", std::string_view notes = "");

/// The saved (account, date) balance row, or std::nullopt when there is none. Only reads.
std::optional<Row> balance_snapshot(Db& db, std::int64_t account_id, std::string_view date);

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
** The prior balance an evidence row (a retirement statement, a mortgage payment) keeps when it
** is saved for (account, date). `existing` is the evidence's stored row for that key, with its
** `id` and `prior_balance_*` columns, and `existing_balance_cents` the balance it wrote last
** time. While the date's balance is still exactly the one that row wrote, its stored prior is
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
** Writes (insert or update) the date's balance as owned by the evidence row. The caller has
** stored the prior state first. Never commits.
*/
void write_evidence_owned_balance(Db& db, const EvidenceBalance& evidence);

/*
** On deletion of an evidence row: when the date's balance is still exactly the one the row
** wrote, puts the prior balance back (source "manual" when it had none, owner cleared) or
** deletes the balance when there was no prior one, and returns true. A balance changed since
** is left alone (false). Never commits.
*/
bool restore_evidence_owned_balance(Db& db, const EvidenceBalance& evidence,
                                    const PriorBalanceState& prior);

/// How many dated account balances the profile holds. Only reads.
std::int64_t balance_snapshot_count(Db& db);

/*
** Active asset accounts included in retirement planning that have exactly one balance
** snapshot, in account order (display order, then name). Columns: id, name, snapshot_count,
** latest_date, latest_balance_cents. Only reads.
*/
std::vector<Row> single_balance_retirement_accounts(Db& db);

}  // namespace quorvanta::ledger
