#include "ledger/categories/receipt_item_categorizer.hpp"

#include <algorithm>
#include <array>

#include "core/text.hpp"
#include "ledger/categories/categorizer.hpp"
#include "ledger/categories/categorizer_support.hpp"
#include "ledger/matching/normalization.hpp"

namespace quorvanta::ledger {

namespace {

constexpr int EXACT_UNANIMOUS_SCORE = 98;
constexpr int EXACT_MIXED_CAP = 95;
constexpr int SIMILAR_UNANIMOUS_SCORE = 92;
constexpr int SIMILAR_MIXED_CAP = 90;
constexpr double SIMILAR_MIN_MERCHANT = 0.9;
constexpr double SIMILAR_MIN_PRODUCT = 0.8;
constexpr std::size_t RELIABLE_MIN_ROWS = 2;
constexpr int MARKED_WEIGHT = 4;
constexpr double MIXED_MIN_SHARE = 0.8;
constexpr int MIXED_MIN_LEAD = 2;

// Category sources that say the owner chose or confirmed the category (case-folded).
constexpr std::array<std::string_view, 3> OWNER_SOURCE_MARKERS = {"manual", "reviewed",
                                                                  "saved item split"};

bool is_owner_source(std::string_view category_source) {
    const std::string folded = text::casefold(category_source);
    return std::any_of(
        OWNER_SOURCE_MARKERS.begin(), OWNER_SOURCE_MARKERS.end(),
        [&](std::string_view marker) { return folded.find(marker) != std::string::npos; });
}

bool is_name_run_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '%';
}

}  // namespace

/*
** Reads every receipt item whose category is active and not "Transfers" (with its product's
** canonical name, else its normalised name, and its receipt's merchant) and every alias of an
** active product. Writes nothing.
*/
LearnedReceiptItemCategorizer LearnedReceiptItemCategorizer::from_connection(Db& db) {
    const auto rows = db.query(R"sql(
        SELECT COALESCE(p.canonical_name, i.normalized_name) AS product_name,
               COALESCE(r.merchant, '') AS merchant,
               i.category_id, c.name AS category_name, i.category_source
        FROM receipt_items AS i
        JOIN categories AS c ON c.id = i.category_id
        JOIN receipts AS r ON r.id = i.receipt_id
        LEFT JOIN products AS p ON p.id = i.product_id
        WHERE c.active = 1 AND lower(c.name) <> 'transfers'
        ORDER BY i.id)sql");

    LearnedReceiptItemCategorizer out;
    std::unordered_map<std::string, std::size_t> group_of_key;
    for (const auto& row : rows) {
        const auto index = static_cast<std::uint32_t>(out.items_.size());
        out.items_.push_back({row.text("product_name"), row.integer("category_id"),
                              row.text("category_name"),
                              is_owner_source(row.text("category_source"))});
        out.by_product_name_[out.items_.back().product_name].push_back(index);
        std::string key = merchant_key(row.text("merchant"));
        if (key.empty()) continue;  // an empty merchant key is similar to nothing
        auto [at, added] = group_of_key.try_emplace(key, out.merchant_groups_.size());
        if (added) out.merchant_groups_.push_back({std::move(key), {}});
        out.merchant_groups_[at->second].items.push_back(index);
    }

    // Aliases that fold to the same text keep the first in alias order.
    for (const auto& row : db.query(R"sql(
            SELECT a.alias_name, p.canonical_name
            FROM product_aliases AS a
            JOIN products AS p ON p.id = a.product_id
            WHERE p.active = 1
            ORDER BY a.alias_name, a.product_id)sql")) {
        out.alias_targets_.try_emplace(text::casefold(text::trim(row.text("alias_name"))),
                                       row.text("canonical_name"));
    }
    return out;
}

/// The alias target of the item name, else the normalised name, else the item name's runs.
std::string LearnedReceiptItemCategorizer::product_name_for(
    std::string_view item_name, std::string_view normalized_name) const {
    const auto alias = alias_targets_.find(text::casefold(text::trim(item_name)));
    if (alias != alias_targets_.end()) return alias->second;
    std::string normalized = text::casefold(text::trim(normalized_name));
    if (!normalized.empty()) return normalized;

    const std::string folded = text::casefold(item_name);
    std::string runs;
    std::size_t i = 0;
    while (i < folded.size()) {
        while (i < folded.size() && !is_name_run_char(folded[i])) ++i;
        const std::size_t start = i;
        while (i < folded.size() && is_name_run_char(folded[i])) ++i;
        if (i == start) continue;
        if (!runs.empty()) runs += ' ';
        runs.append(folded, start, i - start);
    }
    return runs;
}

/*
** Exact item history for the item's product name when it gives a suggestion, else the history
** of similar items at a similar merchant. Pure.
*/
std::optional<ReceiptItemCategorySuggestion> LearnedReceiptItemCategorizer::suggest(
    std::string_view item_name, std::string_view normalized_name, std::string_view merchant) const {
    const std::string product_name = product_name_for(item_name, normalized_name);
    if (const auto exact = by_product_name_.find(product_name); exact != by_product_name_.end()) {
        if (auto found = consensus(exact->second, METHOD_EXACT_ITEM_HISTORY, EXACT_UNANIMOUS_SCORE,
                                   EXACT_MIXED_CAP)) {
            return found;
        }
    }

    const std::string given_key = merchant_key(merchant);
    std::vector<std::uint32_t> similar;
    if (!given_key.empty()) {
        for (const auto& group : merchant_groups_) {
            if (categorizer_key_similarity(given_key, group.key) < SIMILAR_MIN_MERCHANT) continue;
            for (const auto item : group.items) {
                if (product_similarity(product_name, items_[item].product_name) >=
                    SIMILAR_MIN_PRODUCT) {
                    similar.push_back(item);
                }
            }
        }
    }
    return consensus(similar, METHOD_MERCHANT_AND_SIMILAR_ITEM_HISTORY, SIMILAR_UNANIMOUS_SCORE,
                     SIMILAR_MIXED_CAP);
}

/*
** The category a set of items agrees on. Reliable only with two or more items or one the owner
** decided; owner-decided items weigh four times as much. One category gives the unanimous
** score; mixed ones need a share of 0.8 and a lead of 2 and are capped. Pure.
*/
std::optional<ReceiptItemCategorySuggestion> LearnedReceiptItemCategorizer::consensus(
    const std::vector<std::uint32_t>& rows, std::string_view method, int unanimous_score,
    int mixed_cap) const {
    if (rows.empty()) return std::nullopt;
    const bool any_marked =
        std::any_of(rows.begin(), rows.end(), [&](std::uint32_t r) { return items_[r].marked; });
    if (rows.size() < RELIABLE_MIN_ROWS && !any_marked) return std::nullopt;

    // Weight per category, with the first item of each category for its name.
    std::vector<std::pair<std::uint32_t, int>> weights;
    int total = 0;
    for (const auto r : rows) {
        const int weight = items_[r].marked ? MARKED_WEIGHT : 1;
        total += weight;
        const auto at = std::find_if(weights.begin(), weights.end(), [&](const auto& w) {
            return items_[w.first].category_id == items_[r].category_id;
        });
        if (at == weights.end()) {
            weights.emplace_back(r, weight);
        } else {
            at->second += weight;
        }
    }
    const auto evidence = static_cast<int>(rows.size());
    const auto suggestion = [&](std::uint32_t r, int score) {
        return ReceiptItemCategorySuggestion{items_[r].category_id, items_[r].category_name, score,
                                             std::string(method), evidence};
    };
    if (weights.size() == 1) return suggestion(weights.front().first, unanimous_score);

    std::sort(weights.begin(), weights.end(),
              [](const auto& a, const auto& b) { return a.second > b.second; });
    const double share = static_cast<double>(weights[0].second) / total;
    if (share < MIXED_MIN_SHARE || weights[0].second - weights[1].second < MIXED_MIN_LEAD) {
        return std::nullopt;
    }
    return suggestion(weights[0].first,
                      std::min(mixed_cap, categorizer_support::share_score(share)));
}

}  // namespace quorvanta::ledger
