#pragma once
/// Store names as the price history shows them, and the products that older grocery purchases
/// name in their notes.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quorvanta::receipts {

/// Normalised store names and the name each stands for.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 14> STORE_NAME_ALIASES =
    {{
        {"aldi", "Aldi"},
        {"aldi inc", "Aldi"},
        {"walmart", "Walmart"},
        {"walmart supercenter", "Walmart"},
        {"wal mart", "Walmart"},
        {"stop shop", "Stop & Shop"},
        {"stop and shop", "Stop & Shop"},
        {"big y", "Big Y"},
        {"bjs", "BJ's Wholesale Club"},
        {"bjs wholesale", "BJ's Wholesale Club"},
        {"bjs wholesale club", "BJ's Wholesale Club"},
        {"costco", "Costco"},
        {"costco wholesale", "Costco"},
        {"shoprite", "ShopRite"},
    }};

/// Normalised notes of older grocery purchases that never name a product.
inline constexpr std::array<std::string_view, 6> LEGACY_NON_PRODUCT_NAMES = {
    "bottle tax", "bottle deposit", "water bottles return", "bag", "tax", "groceries"};

/// Phrases that mark such a note as a description of a trip rather than a product.
inline constexpr std::array<std::string_view, 6> LEGACY_NON_PRODUCT_PHRASES = {
    "bought several things", "guesstimate",  "paid for some stuff", "split with",
    "used his card",         "went shopping"};

/*
** The display name of a store: "Unknown store" for a blank name; the alias of its normalised
** name, or of the longest alias the normalised name begins with (followed by a blank);
** otherwise the trimmed name as written.
*/
std::string canonical_store_name(std::string_view value);

/*
** The product an older grocery purchase's note names (normalised), or none when the note is
** blank, names no product (tax, bags, deposits, "groceries", a shopping trip) or the payee is
** Venmo.
*/
std::optional<std::string> legacy_price_product(std::string_view raw_name,
                                                std::string_view merchant);

}  // namespace quorvanta::receipts
