#pragma once
/*
** The lines behind the price history, as read: included lines of matched USD receipts whose
** payment is one canonical counted purchase, newest purchase first, then older grocery purchases
** whose notes name the item, newest first. Texts that repeat across lines are kept once. Only
** reads.
*/

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/db.hpp"
#include "receipts/prices/price_history.hpp"

namespace quorvanta::receipts {

/// Hashes text of any form, so maps keyed by text can be searched with a view.
struct PriceTextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view value) const {
        return std::hash<std::string_view>{}(value);
    }
};

/// Texts that repeat across lines (dates, stores, products, units, names), each kept once and
/// known by its number.
class PriceTextPool {
public:
    std::uint32_t id(std::string_view value) {
        const auto found = ids_.find(value);
        if (found != ids_.end()) return found->second;
        const auto id = static_cast<std::uint32_t>(texts_.size());
        ids_.emplace(texts_.emplace_back(value), id);
        return id;
    }
    const std::string& operator[](std::uint32_t id) const { return texts_[id]; }

private:
    std::deque<std::string> texts_;  // never moves a text, so the views below stay valid
    std::unordered_map<std::string_view, std::uint32_t> ids_;
};

/// A receipt whose payment is one canonical counted purchase.
struct CountedReceipt {
    std::int64_t id = 0;
    std::int64_t date_rank = -1;  ///< order of its purchase date; -1 when it has none
    std::uint32_t date = 0;
    std::uint32_t store = 0;
    std::int64_t transaction_id = 0;
    std::string file_sha256;
};

/// What a found line contributes before it becomes an observation.
struct FoundPriceLine {
    std::int64_t id = 0;
    const CountedReceipt* receipt = nullptr;  ///< none for an older purchase
    std::int64_t price_millicents = 0;
    std::uint32_t raw_name = 0, product = 0, unit = 0;
    // Receipt lines only:
    std::uint32_t source_kind = 0, quantity_unit = 0, size_source = 0, currency = 0;
    std::int64_t quantity_milli = 1000;
    std::optional<std::int64_t> extraction_id, confidence;
    // Older purchases only: the date, the store and where the provenance is in `legacy`.
    std::uint32_t date = 0, store = 0;
    std::size_t legacy = 0;
};

/// Everything the report reads, with repeating texts pooled.
struct FoundPrices {
    PriceTextPool pool;
    std::unordered_map<std::int64_t, CountedReceipt> receipts;  ///< by id; lines point here
    std::unordered_map<std::int64_t, std::pair<std::string, std::string>> engines;  ///< by draft
    std::vector<FoundPriceLine> lines;  ///< in the order the report finds them
    std::vector<PriceProvenance> legacy;
};

/// Reads both kinds of lines, receipt lines first, each kind in the report's order.
FoundPrices read_price_lines(Db& db);

}  // namespace quorvanta::receipts
