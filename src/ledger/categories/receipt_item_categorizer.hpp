#pragma once
/// The learned receipt-item categoriser: receipt items are categorised only from the household's
/// own item history and product aliases. It is built fresh from the database, keeps that history
/// in memory and answers with a suggestion or nothing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/db.hpp"

namespace quorvanta::ledger {

inline constexpr std::string_view METHOD_EXACT_ITEM_HISTORY = "exact item history";
inline constexpr std::string_view METHOD_MERCHANT_AND_SIMILAR_ITEM_HISTORY =
    "merchant and similar-item history";

/// A category proposed for a receipt item.
struct ReceiptItemCategorySuggestion {
    std::int64_t category_id = 0;
    std::string category_name;
    int score = 0;       ///< 0..100
    std::string method;  ///< one of the two item methods
    int evidence_count = 0;

    bool operator==(const ReceiptItemCategorySuggestion&) const = default;
};

/*
** The receipt-item categoriser over every receipt item in an active category other than
** "Transfers", and the aliases of active products. Immutable once built.
*/
class LearnedReceiptItemCategorizer {
public:
    /// Reads `receipt_items`, `receipts`, `products`, `product_aliases` and `categories`.
    static LearnedReceiptItemCategorizer from_connection(Db& db);

    /// The category that item history suggests for an item, or nothing. Pure.
    std::optional<ReceiptItemCategorySuggestion> suggest(std::string_view item_name,
                                                         std::string_view normalized_name = {},
                                                         std::string_view merchant = {}) const;

private:
    struct Item {
        std::string product_name;
        std::int64_t category_id = 0;
        std::string category_name;
        bool marked = false;  ///< its category source says the owner decided it
    };
    /// Items whose receipts share one merchant key.
    struct MerchantGroup {
        std::string key;
        std::vector<std::uint32_t> items;
    };

    LearnedReceiptItemCategorizer() = default;
    std::string product_name_for(std::string_view item_name,
                                 std::string_view normalized_name) const;
    std::optional<ReceiptItemCategorySuggestion> consensus(const std::vector<std::uint32_t>& rows,
                                                           std::string_view method,
                                                           int unanimous_score,
                                                           int mixed_cap) const;

    std::vector<Item> items_;
    std::vector<MerchantGroup> merchant_groups_;
    std::unordered_map<std::string, std::vector<std::uint32_t>> by_product_name_;
    std::unordered_map<std::string, std::string> alias_targets_;  ///< folded alias -> name
};

}  // namespace quorvanta::ledger
