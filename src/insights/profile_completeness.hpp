#pragma once
/// The profile-completeness cards: how well nine planning inputs are supported by evidence, by
/// an assumption, or not at all.

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/db.hpp"
#include "insights/status_cards.hpp"

namespace quorvanta::insights {

struct ProfileCompleteness {
    std::vector<CompletenessCard> cards;  ///< the nine cards in their order
    /// Cards per basis under "verified", "assumption", "missing", "attention" and "optional";
    /// "Not applicable" is not counted.
    std::map<std::string, std::int64_t> counts;
    std::int64_t total = 9;
    bool decision_ready = false;  ///< no card is "Missing" or "Attention"

    nlohmann::json to_json() const;
};

/*
** The nine completeness cards on `today` (YYYY-MM-DD; the local date when none): balances,
** ledger review, statements, recurring activity, retirement contributions, mortgage, debts,
** Social Security and reserves. A caller that has just built the quality inbox for the same day
** passes its blocking count, so the inbox is not gathered a second time. Only reads.
*/
ProfileCompleteness financial_profile_completeness(
    Db& db, std::optional<std::string> today = {},
    std::optional<std::int64_t> blocking_review_items = {});

}  // namespace quorvanta::insights
