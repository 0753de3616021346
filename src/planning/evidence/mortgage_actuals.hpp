#pragma once
/// The lender's actual mortgage payments: each payment's principal, interest, escrow and extra
/// principal and the loan balance after it, typed one at a time or imported from a CSV file.
/// `mortgage_payment_actuals` is written only here; each saved payment owns the mortgage
/// account's dated balance on its payment date. Every function leaves the commit to the caller.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.hpp"
#include "ledger/accounts/account_balances.hpp"
#include "planning/evidence/evidence_fields.hpp"

namespace quorvanta::planning {

/// The owner of the balances that payments write, and the notes those balances carry.
inline constexpr std::string_view MORTGAGE_ACTUAL_EVIDENCE = "mortgage_actual";
inline constexpr std::string_view MORTGAGE_ACTUAL_NOTES = "Ending principal from actual payment";

/// One validated payment, in cents.
struct MortgageActual {
    std::int64_t account_id = 0;
    std::string payment_date;
    std::optional<std::int64_t> beginning;
    std::optional<std::int64_t> scheduled_pi;
    std::int64_t principal = 0;  ///< total principal paid, extra included
    std::int64_t interest = 0;
    std::int64_t escrow = 0;
    std::int64_t extra = 0;
    std::int64_t ending = 0;  ///< the loan balance after the payment
    std::string source;
    std::string notes;

    nlohmann::json to_json() const;
};

/// True when the id names an active mortgage account (a liability of kind mortgage). Only reads.
bool is_mortgage_account(Db& db, std::int64_t account_id);

/*
** Validates one payment (a form or a CSV row). Throws ValidationError with the owner's sentence:
** the date, the dollar parser's sentences, negative components, a beginning balance that does
** not lead to the ending balance within two cents, extra principal above the principal, and a
** scheduled P&I that does not match within two cents.
*/
MortgageActual _mortgage_actual_values(const EvidenceValues& values, std::int64_t account_id,
                                       std::string_view source);

/*
** Saves the payment, replacing the one of the same account and date, keeps the dated balance it
** displaced and writes its ending balance as the account's balance on the payment date. Returns
** its id. Never commits.
*/
std::int64_t _save_mortgage_actual(Db& db, const MortgageActual& item);

/// The prior balance an evidence row keeps, read from its `prior_balance_*` columns.
ledger::PriorBalanceState prior_balance_of(const Row& evidence_row);

/*
** On deletion of an evidence row (a mortgage payment, a retirement statement): puts back the
** balance it displaced while the date's balance is still exactly the one the row wrote, and
** returns true; a balance changed since is left alone (false). Never commits.
*/
bool _restore_evidence_owned_balance(Db& db, const ledger::EvidenceBalance& evidence,
                                     const ledger::PriorBalanceState& prior);

/*
** Imports every row of a payment CSV (UTF-8, header row; headers are matched by their
** normalised names) for one account, with the file's name as source, and audits
** `mortgage_payment_import`. Returns how many rows it saved. All or nothing: a failing row
** fails the whole file with the row's own sentence. Never commits.
*/
std::int64_t import_mortgage_actual_payments(Db& db, std::int64_t account_id,
                                             std::string_view file_name, std::string_view bytes);

/*
** Deletes a payment, puts back the balance it displaced unless it changed since, and audits
** `mortgage_payment` / `deleted`. None when there is no such payment, else whether the prior
** balance was restored. Never commits.
*/
std::optional<bool> delete_mortgage_actual_payment(Db& db, std::int64_t payment_id);

/*
** The payment records of one account (of every account when none is given), by payment date
** and id, each with `account_name`. Only reads.
*/
std::vector<Row> mortgage_actual_payments(Db& db, std::optional<std::int64_t> account_id);

/// How many lender payment records the profile holds. Only reads.
std::int64_t mortgage_actual_payment_count(Db& db);

}  // namespace quorvanta::planning
