/*
 * Flattens the price history from products with nested entries into one list, in the order the
 * history gives them. The product name is repeated on each observation, so an observation can be
 * read without its parent.
 */
#include "insights/insight_cards/price_observations.hpp"

#include "receipts/prices/price_history.hpp"

namespace quorvanta::insights {

std::vector<PriceObservation> price_observations(Db& db) {
    std::vector<PriceObservation> observations;
    for (const auto& product : receipts::product_price_history(db)) {
        // A product with an empty history adds nothing to the list.
        for (const auto& entry : product.history) {
            observations.push_back({.product = product.product,
                                    .unit = entry.unit,
                                    .date = entry.date,
                                    .price_millicents = entry.price_millicents,
                                    .occurrences = entry.occurrences});
        }
    }
    return observations;
}

}  // namespace quorvanta::insights
