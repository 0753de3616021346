#pragma once
/// The decision lab's starting values: the retirement and mortgage defaults with the owner's
/// saved changes applied, the emergency reserve, the debts, and the monthly amount to divide.

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "core/db.hpp"

namespace quorvanta::planning {

/// The saved scenario envelope of a planning-state key: its stored value when that is a JSON
/// object; none for a missing row, unreadable JSON or another JSON type. Only reads.
std::optional<nlohmann::json> _planning_envelope(Db& db, std::string_view key);

/*
** The fresh defaults with the owner's saved changes: the override fields are the envelope's
** `overrideFields` when it is a list, else every scenario field whose value differs from the
** envelope's saved `defaults` value (or, missing there, from the fresh default); each override
** field named by text and present in both the scenario and the fresh defaults takes the
** scenario's value. Without an envelope whose `scenario` is an object the defaults stand.
*/
nlohmann::json _resolve_saved_scenario(const nlohmann::json& defaults,
                                       const std::optional<nlohmann::json>& envelope);

/*
** The decision lab record: `monthlyAvailable`, `rothMonthly`, `mortgageMonthly`, `hysaMonthly`,
** `debtMonthly`, `horizonYears`, `hysaRate`, `debtRate`, the retirement ages, return and
** contribution, and the `mortgage`, `hysa`, `emergency` and `debts` groups with
** `selectedDebtId`. Money is in dollars. Only reads.
*/
nlohmann::json decision_lab_defaults(Db& db);

}  // namespace quorvanta::planning
