#pragma once
/// Retirement-account statements: a period's opening balance, contributions, fees, market change,
/// withdrawals and ending balance. A statement records its ending balance as the account's dated
/// balance, owned by the statement. `retirement_statement_records` is written only here; every
/// function leaves the commit to the caller.

#include <cstdint>
#include <optional>

#include "core/db.hpp"
#include "planning/evidence/evidence_fields.hpp"

namespace quorvanta::planning {

/// The owner of the balances that statements write, and the texts those balances carry.
inline constexpr std::string_view RETIREMENT_STATEMENT_EVIDENCE = "retirement_statement";
inline constexpr std::string_view RETIREMENT_STATEMENT_NOTES =
    "Ending balance from retirement statement";

/*
** Validates one statement and saves it, replacing the statement of the same account and period
** end, keeps the dated balance it displaced, writes its ending balance as the account's balance
** on the period end (drafts too) and audits `retirement_statement` / `created` or `updated`.
** Returns its id. Never commits. Throws ValidationError with the owner's sentence, among them
** "The statement is off by $X; save it as draft or correct the components." for a reconciled
** statement whose parts do not add up to the cent.
*/
std::int64_t save_retirement_statement(Db& db, const EvidenceValues& values);

/*
** Deletes a statement, puts back the balance it displaced unless that balance has changed since,
** and audits `retirement_statement` / `deleted`. None when there is no such statement, else
** whether the prior balance was restored. Never commits.
*/
std::optional<bool> delete_retirement_statement(Db& db, std::int64_t record_id);

}  // namespace quorvanta::planning
