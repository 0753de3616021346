#pragma once
/// One provider account's transactions into the ledger: conversion into import rows, linking
/// rows the ledger already holds by their stable provider identity, unsure overlaps sent to
/// review, comparison-only counting, and the account's own synchronisation step.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "bank/simplefin_accounts.hpp"
#include "core/db.hpp"
#include "ledger/importers/importers.hpp"

namespace quorvanta::bank {

/// Merchant similarity from which a ledger row counts as the same transaction when linking.
inline constexpr double OVERLAP_SIMILARITY = 0.92;
/// Merchant similarity that picks one of several same-day same-amount rows when comparing.
inline constexpr double COMPARISON_SIMILARITY = 0.8;

/// The counters of one account's synchronisation.
struct SimpleFinAccountResult {
    std::int64_t imported = 0;
    std::int64_t duplicates = 0;
    std::int64_t matched = 0;
    std::int64_t review = 0;
    std::int64_t compared = 0;
    std::int64_t comparison_matched = 0;
    std::int64_t comparison_missing = 0;

    bool operator==(const SimpleFinAccountResult&) const = default;
    /// Adds another account's counters to these.
    SimpleFinAccountResult& operator+=(const SimpleFinAccountResult& other) {
        imported += other.imported;
        duplicates += other.duplicates;
        matched += other.matched;
        review += other.review;
        compared += other.compared;
        comparison_matched += other.comparison_matched;
        comparison_missing += other.comparison_missing;
        return *this;
    }
};

/*
** The import row for one provider transaction, or nothing for a pending or zero-amount one.
** Amounts are exact decimals rounded half away from zero to cents. Throws SimpleFinError
** "SimpleFIN returned a transaction without an identifier.", "... an invalid transaction
** date.", "... an invalid transaction amount." or "... an unsupported transaction amount."
*/
std::optional<ledger::IncomingTransaction> simplefin_transaction_to_incoming(
    const nlohmann::json& transaction, const SimpleFinAccountRow& account,
    std::string_view ledger_account_name, bool investment_account, bool liability_detail);

/*
** Synchronises one mapped provider account from its payload of the reply: imports (or, in
** compare mode, only counts) its transactions, links the rows the ledger already holds, runs
** the activity normalisers of investment and loan accounts, and updates the provider account
** with `covered_through` (a "YYYY-MM-DD" date, or empty). Writes the ledger through the import
** engine and the SimpleFIN tables; never commits. Throws SimpleFinError for a refused account
** or transaction.
*/
SimpleFinAccountResult sync_simplefin_account(Db& db, const SimpleFinAccountRow& account,
                                              const nlohmann::json& payload,
                                              std::string_view covered_through);

}  // namespace quorvanta::bank
