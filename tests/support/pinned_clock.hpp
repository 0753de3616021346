#pragma once
/// Pins the one clock at a moment for the life of this object.

#include <string>

#include "core/clock.hpp"

namespace quorvanta {

class PinnedClock {
public:
    /// `iso` as clock::parse_iso reads it, e.g. "2001-02-03T04:05:06+00:00".
    explicit PinnedClock(const std::string& iso) { clock::pin(clock::parse_iso(iso)); }
    ~PinnedClock() { clock::pin(std::nullopt); }
    PinnedClock(const PinnedClock&) = delete;
    PinnedClock& operator=(const PinnedClock&) = delete;
};

/// A moment far from any real "now", so a stamp that did not come from the clock shows.
inline constexpr const char* PINNED_AT = "2001-02-03T04:05:06+00:00";
/// The same moment as the database's timestamp text.
inline constexpr const char* PINNED_STAMP = "2001-02-03 04:05:06";

}  // namespace quorvanta
