#pragma once
/// The item CSV file: one receipt line per row under a header of known column names.

#include <string_view>
#include <vector>

#include "receipts/receipt_item_writer.hpp"

namespace quorvanta::receipts {

/// Reads the rows of an item file as text fields. Throws ValidationError with the owner's
/// sentence (encoding, missing header, a row without a product name, no rows at all).
std::vector<ItemInput> parse_item_csv(std::string_view bytes);

}  // namespace quorvanta::receipts
