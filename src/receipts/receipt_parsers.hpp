#pragma once
/// The readers of receipt form fields: amounts in cents, quantities in thousandths, dates.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvanta::receipts {

/// A receipt amount in cents ("$" and "," ignored), none when blank and not required. Throws
/// ValidationError with the owner's sentence.
std::optional<std::int64_t> parse_cents(std::string_view value, bool required,
                                        bool allow_zero = false);

/// A quantity (or package size) in thousandths, none when blank and not required. Throws
/// ValidationError.
std::optional<std::int64_t> to_milli(std::string_view value, bool required = true);

/// A receipt date as YYYY-MM-DD. Throws ValidationError "Enter a valid receipt date.".
std::string parse_purchase_date(std::string_view value);

}  // namespace quorvanta::receipts
