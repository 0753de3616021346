#pragma once
/// What a staged statement history would do to an account: each statement against the ledger's
/// activity, the saved statements and balances it meets, its neighbours and the closed months it
/// touches; and the digest that ties an approval to exactly what was shown.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/db.hpp"
#include "ledger/statements/statement_record.hpp"

namespace quorvanta::ledger {

/*
** The preview record of statements (in staged order) for an account: `account_id`,
** `account_name`, `balance_side`, `institution`, `rows` (each statement with `index`,
** `activity_cents`, `expected_balance_cents`, `difference_cents`, `action`, `warnings`,
** `boundaries`, `existing` and `closed_months`) and `gaps`. The saved reconciliations and
** balances it compares with are included whole, update times too. Throws ValidationError "The
** selected account is no longer active.". Only reads.
*/
nlohmann::json preview_history(Db& db, std::int64_t account_id,
                               const std::vector<Statement>& statements);

/// SHA-256 (lowercase hex) of the preview record in canonical JSON.
std::string preview_digest(const nlohmann::json& preview);

}  // namespace quorvanta::ledger
