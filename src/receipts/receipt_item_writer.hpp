#pragma once
/// Writing receipt lines: each becomes a price observation of a catalogue product, with its
/// effective package size, its automatic price status and a fingerprint that makes re-imports
/// harmless.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.hpp"

namespace quorvanta::receipts {

/// One line as a form, an item file or a draft gives it; a whole-number field wins over its
/// text twin.
struct ItemInput {
    std::optional<std::string> name, sku, category, category_source;
    std::optional<double> category_confidence;  ///< 0 to 1
    std::optional<std::int64_t> quantity_milli;
    std::optional<std::string> quantity, quantity_unit;
    std::optional<std::int64_t> line_total_cents;
    std::optional<std::string> line_total;
    std::optional<std::int64_t> unit_price_cents;
    std::optional<std::string> unit_price;
    std::optional<std::int64_t> size_value_milli;
    std::optional<std::string> size_value, size_unit;
    std::optional<double> confidence;  ///< 0 to 1
};

/// The fields of a line's fingerprint, in the forms that are hashed.
struct FingerprintFields {
    std::string source;
    std::int64_t row = 0;
    std::string name, sku;
    std::int64_t quantity_milli = 0;
    std::string quantity_unit;
    std::int64_t line_total_cents = 0;
    std::optional<std::int64_t> size_value_milli;
    std::optional<std::string> size_unit;
    std::optional<std::int64_t> category_id;
    std::string category_source;
};

/// Lowercase hexadecimal SHA-256 of the line's canonical JSON (sorted keys, no blanks, ASCII).
std::string item_fingerprint(const FingerprintFields& fields);

/*
** Writes the lines of a receipt and returns how many were inserted; lines whose fingerprint the
** receipt already has are skipped. With `replace` the receipt's lines are first deleted (refused
** while a split uses one). Throws ValidationError with the owner's sentence. Never commits.
*/
int add_receipt_items(Db& db, std::int64_t receipt_id, const std::vector<ItemInput>& items,
                      bool replace = false, std::string_view source_kind = "manual",
                      std::optional<std::int64_t> source_extraction_id = std::nullopt,
                      std::string_view fingerprint_source = "");

}  // namespace quorvanta::receipts
