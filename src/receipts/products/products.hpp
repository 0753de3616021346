#pragma once
/// The product catalogue: finding or creating the product of a receipt line, duplicate
/// suggestions, the owner's edits, and merges with their undo.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/db.hpp"

namespace quorvanta::receipts {

/*
** The product a new line of `raw_name` joins: an alias of an active product first, else the
** product of its normalised name (created with the size pair as its default when new), followed
** along active merges to the product that survived. Points the raw name's alias at it. Never
** commits.
*/
std::pair<std::int64_t, std::string> get_or_create_product(
    Db& db, std::string_view raw_name, std::optional<std::int64_t> size_value_milli = std::nullopt,
    std::optional<std::string> size_unit = std::nullopt);

/// A pair of active products that look like one: merge `source` into `target`.
struct DuplicateSuggestion {
    std::int64_t source_id = 0;
    std::string source_name;
    std::int64_t source_count = 0;
    std::int64_t target_id = 0;
    std::string target_name;
    std::int64_t target_count = 0;
    int score = 0;  ///< 0 to 100
    std::string reason;
};

/// At most 80 suggestions, best first. Only reads.
std::vector<DuplicateSuggestion> product_duplicate_suggestions(Db& db);

/// The owner's edit of one catalogue entry, as the form gives it.
struct ProductEdit {
    std::string canonical_name;
    std::string brand;
    std::string default_size_value;
    std::string default_size_unit;
    std::string active;
    std::string new_alias;
};

/// Applies an edit (404 for an unknown product); throws ValidationError. Never commits.
void update_product(Db& db, std::int64_t product_id, const ProductEdit& edit);

/// Merges `source` into `target`; returns the success sentence. Never commits.
std::string merge_products(Db& db, std::optional<std::int64_t> source_id,
                           std::optional<std::int64_t> target_id);

/// Undoes one merge when nothing it moved has moved on. Never commits.
void undo_product_merge(Db& db, std::int64_t merge_id);

}  // namespace quorvanta::receipts
