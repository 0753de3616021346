#pragma once
/// The repeat product prices the grocery price drivers compare, read from the price history.

#include <vector>

#include "core/db.hpp"
#include "insights/insight_cards/category_diagnostics.hpp"

namespace quorvanta::insights {

/// Every dated price of every product and unit in the price history. Only reads.
std::vector<PriceObservation> price_observations(Db& db);

}  // namespace quorvanta::insights
