#pragma once
/// Whether each receipt line counts as a price observation: the receipt-level state, the rule for
/// tax and deposit lines, the line-level review rules, and their recomputation.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/db.hpp"

namespace quorvanta::receipts {

/// A price status and the sentence that explains it.
struct PriceState {
    std::string status;  ///< included, review or excluded
    std::string reason;
    bool operator==(const PriceState&) const = default;
};

/// Source confidences below this many basis points wait for the owner.
inline constexpr std::int64_t CONFIDENT_BASIS_POINTS = 8500;

/// The receipt-level part of eligibility, from its currency, link and linked payment. Reads.
PriceState automatic_price_state(Db& db, const Row& receipt);

/// The reason a line is no product (tax, refundable deposits), or empty.
std::string non_product_price_reason(std::string_view raw_name, std::string_view category_name);

/// The line-level review sentences.
std::string partial_size_reason();
std::string unsupported_unit_reason(std::string_view unit);
std::string low_confidence_reason(std::int64_t basis_points);

/// True when the word is one of the accepted unit words.
bool is_supported_unit(std::string_view word);

/// Recomputes the automatic statuses of one receipt's lines, auditing each change. A missing
/// receipt is ignored. Never commits.
void refresh_receipt_price_eligibility(Db& db, std::int64_t receipt_id);

}  // namespace quorvanta::receipts
