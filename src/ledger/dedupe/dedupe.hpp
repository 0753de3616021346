#pragma once
/// Ledger deduplication: links repeated rows to the row that is counted, never deleting any.
/// The batch runs over the whole ledger; a reviewed pair is linked on its own. Neither commits.

#include <array>
#include <cstdint>
#include <string_view>

#include "core/db.hpp"

namespace quorvanta::ledger {

/// Sources of curated history; rows whose source begins with CURATED_SOURCE_PREFIX also count.
inline constexpr std::array<std::string_view, 2> CURATED_SOURCES = {"manual", "receipt"};
inline constexpr std::string_view CURATED_SOURCE_PREFIX = "workbook:";

/// True for a row the household made or kept itself (curated history), not an imported one.
bool is_curated_source(std::string_view source);

/// The institution of a source: the part before the first ":" (all of it when there is none).
std::string_view source_institution(std::string_view source);

/// Counts of one deduplication run.
struct DedupeResult {
    int repeated_imports = 0;
    int historical_overlaps = 0;
    int split_overlaps = 0;

    /// Every row linked by the run.
    int removed() const { return repeated_imports + historical_overlaps + split_overlaps; }

    bool operator==(const DedupeResult&) const = default;
};

/// Links confident duplicates across the whole ledger (repeated files, then rows that repeat
/// curated ones, then composite and split overlaps). Writes links and events; no commit.
DedupeResult deduplicate_ledger(Db& db);

/// Links a pair a person has reviewed as one transaction. Throws ValidationError; no commit.
void link_reviewed_duplicate(Db& db, std::int64_t canonical_id, std::int64_t duplicate_id,
                             std::string_view reason);

}  // namespace quorvanta::ledger
