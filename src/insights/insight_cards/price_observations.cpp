#include "insights/insight_cards/price_observations.hpp"

namespace quorvanta::insights {

// No price history is kept yet, so no product has a comparable price.
std::vector<PriceObservation> price_observations(Db&) { return {}; }

}  // namespace quorvanta::insights
