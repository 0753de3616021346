#pragma once
/// The clean-up of duplicate and empty accounts: what refers to an account, consolidating a
/// duplicate into the account that survives, and deleting an account nothing refers to. Every
/// function leaves the commit to the caller; a function that fails changes nothing.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/db.hpp"

namespace quorvanta::ledger {

/// How many records of each kind refer to one account, in a fixed order.
struct AccountReferenceSummary {
    std::vector<std::pair<std::string, std::int64_t>> counts;

    std::int64_t total() const;
    /// The count under a table name (or `bank_sync_connections`, `pending_reconciliation`).
    std::int64_t count(std::string_view key) const;
    /// An object of the counts by name.
    nlohmann::json to_json() const;
};

/*
** Counts the records that refer to an account: the eleven tables that hold its id, the bank
** connections that name it and the pending import reviews that name it. Only reads. Throws
** ValidationError "Account cleanup is unavailable until this newer account reference is
** supported: ..." for a reference the count does not know, or "That account no longer exists.".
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
** Moves everything that refers to the source account onto the target, merges their settings on
** the target, archives the source as "{name} (merged #{id})" and audits
** `account_consolidation` / `consolidated`. Refuses overlapping dated histories and automatic
** mappings. Never commits. Throws ValidationError with the owner's sentence.
*/
ConsolidationResult consolidate_accounts(Db& db, std::int64_t source_id, std::int64_t target_id);

/// The account a deletion removed.
struct DeletedAccount {
    std::int64_t id = 0;
    std::string name;
};

/*
** Deletes an account that nothing refers to, once the owner has typed its exact name, and
** audits `account` / `deleted`. Never commits. Throws ValidationError with the owner's sentence.
*/
DeletedAccount delete_empty_account(Db& db, std::int64_t account_id, std::string_view confirmation);

}  // namespace quorvanta::ledger
