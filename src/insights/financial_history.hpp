#pragma once
/// Month by month: what was left over, the savings rate, assets, debts, net worth and its change
/// since the month before. Leftover and savings rate come from the ledger wherever a month has
/// counted activity; balances from the dated account balances when the profile has balance
/// accounts, else from the monthly snapshot grid, which also fills leftover and savings rate for
/// months without activity.

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/db.hpp"
#include "core/money.hpp"

namespace quorvanta::insights {

/// One month of the history.
struct HistoryRow {
    /// Every field of the month's grid row, or of the placeholder when it has none (amounts
    /// empty, `source` "inline", `notes` and the times empty).
    nlohmann::json snapshot;
    std::string month;  ///< YYYY-MM
    std::string name;   ///< Jan to Dec
    std::optional<Int128> leftover_cents{};
    std::optional<Int128> savings_rate_basis_points{};
    std::optional<Int128> assets_cents{};
    std::optional<Int128> debts_cents{};
    std::optional<Int128> net_worth_cents{};
    std::map<std::string, std::int64_t> balances{};  ///< account id (text) -> month balance
    std::optional<Int128> gain_loss_cents{};
    std::optional<Int128> previous_net_worth_cents{};
    bool position_basis_changed = false;
    std::string leftover_source;      ///< ledger, snapshot_fallback or none
    std::string savings_rate_source;  ///< ledger, snapshot_fallback or none
    std::string snapshot_fallback_label;
    bool complete = false;

    /// The snapshot's fields overridden by the row's own, money as numbers (text beyond 64 bits)
    /// and absent values as null.
    nlohmann::json to_json() const;
};

struct FinancialHistory {
    std::vector<HistoryRow> rows;
    std::optional<std::size_t> latest_complete{};  ///< index into `rows`
    std::vector<Row> balance_accounts;
    bool uses_generic_balances = false;
};

/*
** The history of a year's twelve months or, without a year, of the grid's months in order with
** ledger figures over every year. Reads only.
*/
FinancialHistory financial_history(Db& db, std::optional<int> year);

/// The same history, kept while the database stays as it was (see Db::remembered).
std::shared_ptr<const FinancialHistory> kept_financial_history(Db& db, std::optional<int> year);

}  // namespace quorvanta::insights
