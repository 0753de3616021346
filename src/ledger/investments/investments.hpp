#pragma once
/// Investment accounts and the money that enters or leaves them from outside (external flows):
/// the account-kind predicates, and flows entered or removed by hand. Every function leaves the
/// commit to the caller.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.hpp"

namespace quorvanta::ledger {

/// Kinds of retirement and brokerage accounts.
inline constexpr std::array<std::string_view, 5> INVESTMENT_ACCOUNT_KINDS = {
    "roth_ira", "brokerage", "roth_401k", "traditional_ira", "traditional_401k"};
/// Kinds whose bank-side rows are lender detail of a debt.
inline constexpr std::array<std::string_view, 2> LIABILITY_DETAIL_ACCOUNT_KINDS = {"mortgage",
                                                                                   "loan"};
/// Types of external flows, in the order of the form's picker.
inline constexpr std::array<std::string_view, 4> EXTERNAL_FLOW_TYPES = {
    "contribution", "withdrawal", "fee", "other"};

/// True for an investment account kind, after trimming and case folding.
bool is_investment_account_kind(std::string_view kind);
/// True for a liability detail kind (mortgage, loan), after trimming and case folding.
bool is_liability_detail_account_kind(std::string_view kind);

/// An external flow as the owner types it.
struct ExternalFlowInput {
    std::string flow_type;  ///< blank: contribution
    std::string amount;
    std::string effective_date;
    std::string notes;
};

/*
** Records a flow entered by hand and returns its id: the amount's magnitude, negated for a
** withdrawal; trimmed notes; no source key. Audits `account_external_flow` / `created`. Throws
** ValidationError "Choose a valid flow type.", the money parser's sentences, "Enter a flow amount
** other than zero.", "Choose a valid flow date." or "That account no longer exists.". Never
** commits.
*/
std::int64_t add_external_flow(Db& db, std::int64_t account_id, const ExternalFlowInput& input);

/*
** Deletes a flow (a generated one too) and audits `account_external_flow` / `deleted` with the
** old row. False when there is no such flow. Never commits.
*/
bool delete_external_flow(Db& db, std::int64_t flow_id);

/// Active accounts that take external flows: retirement accounts and investment kinds, in the
/// account order.
std::vector<Row> flow_accounts(Db& db);

/// Dated contributions and withdrawals of one calendar year.
struct ContributionFlowSummary {
    std::int64_t count = 0;
    std::string latest_date;  ///< empty without flows
};

/// The contribution and withdrawal flows whose effective date lies in `year`. Only reads.
ContributionFlowSummary contribution_flows_in_year(Db& db, int year);

}  // namespace quorvanta::ledger
