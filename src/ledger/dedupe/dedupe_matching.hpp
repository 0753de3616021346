#pragma once
/// One-to-one pairing of imported rows with curated rows over scored edges, never guessing
/// between equally good partners. Pure; used by the ledger deduplication.

#include <cstdint>
#include <vector>

namespace quorvanta::ledger {

/// A scored candidate pair: an imported row that may repeat a curated row.
struct HistoricalEdge {
    std::int64_t imported_id = 0;
    std::int64_t curated_id = 0;
    int score = 0;
    int day_difference = 0;  ///< absolute days between the two posted dates
    std::int64_t amount_difference_cents = 0;

    bool operator==(const HistoricalEdge&) const = default;
};

/// One accepted pair, with the score of its edge.
struct HistoricalPair {
    std::int64_t imported_id = 0;
    std::int64_t curated_id = 0;
    int score = 0;

    bool operator==(const HistoricalPair&) const = default;
};

/// The largest tied group (rows a side) that is paired by trying every assignment.
inline constexpr std::size_t TIED_GROUP_MAX_ROWS = 8;

/// Pairs the edges one to one: mutual best first, then small tied groups by full search.
std::vector<HistoricalPair> safe_group_matching(const std::vector<HistoricalEdge>& edges);

}  // namespace quorvanta::ledger
