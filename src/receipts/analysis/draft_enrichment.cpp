/*
 * Settles the categories of a receipt draft held as JSON and derives its suggested split from
 * them. Each of the three draft steps works on a copy and returns it: one decides the receipt's
 * own category, one applies learned item history, and one gives items their final category and
 * rebuilds the split. The last step reads what the other two write, using the receipt category as
 * its fallback, so it belongs after them. A draft that is not an object is an error in the first
 * step and is returned unchanged by the other two.
 */
#include "receipts/analysis/draft_enrichment.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "core/errors.hpp"
#include "core/money.hpp"
#include "core/text.hpp"
#include "ledger/categories/categories.hpp"
#include "ledger/categories/categorizer.hpp"
#include "ledger/categories/receipt_item_categorizer.hpp"
#include "ledger/matching/normalization.hpp"
#include "receipts/analysis/draft_members.hpp"

namespace quorvanta::receipts {

namespace {

constexpr std::size_t SOURCE_LIMIT = 100;
constexpr std::size_t SPLIT_NOTE_LIMIT = 300;
constexpr std::size_t ALIAS_LIMIT = 80;
// The whole receipt in basis points, so 2500 is a quarter of it.
constexpr std::int64_t FULL_SHARE = 10000;
// Eight groups are still split; with nine the draft gets a reason in place of a split.
constexpr std::size_t MAX_SPLIT_GROUPS = 8;

// A missing member or a number written as text gives the fallback, where a direct get<double>()
// would throw.
double number_or(const nlohmann::json& value, double fallback) {
    return value.is_number() ? value.get<double>() : fallback;
}

// Keeps the label an earlier step wrote, such as an item history one, so the origin of a category
// survives later steps.
std::string own_source(const nlohmann::json& item) {
    const std::string source = member_text(member_of(item, "category_source"), SOURCE_LIMIT);
    return source.empty() ? "receipt reader" : source;
}

/// The item keeps its confidence, or takes the item's own confidence when it has none.
nlohmann::json kept_confidence(const nlohmann::json& item) {
    const nlohmann::json& own = member_of(item, "category_confidence");
    // A value that is present is returned as it stands, whatever its type; only the fallback is
    // checked to be a number.
    if (!own.is_null()) return own;
    return number_or(member_of(item, "confidence"), 0);
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (const std::string& part : parts) {
        if (!out.empty()) out += separator;
        out += part;
    }
    return out;
}

/// The suggestions of a draft as the item-categories step reads them.
struct SplitHints {
    std::vector<std::string> order;                 ///< categories in first appearance
    std::map<std::string, std::string> notes;       ///< per category, its first note
    std::map<std::int64_t, std::string> positions;  ///< item position to category
    std::map<std::int64_t, std::string> aliases;    ///< item position to its only alias
};

// Collects hints from the draft's suggestions in their order, and later ones win for an item. If
// item 2 is listed under Groceries and then under Household, it ends in Household, while Groceries
// stays first in the category order. An alias from the earlier suggestion remains unless the later
// one has a single alias too.
SplitHints split_hints(const nlohmann::json& draft, const std::vector<std::string>& categories) {
    SplitHints hints;
    const nlohmann::json& suggestions = member_of(draft, "suggested_splits");
    if (!suggestions.is_array()) return hints;
    for (const auto& suggestion : suggestions) {
        if (!suggestion.is_object()) continue;
        const auto category =
            listed_category(categories, member_text(member_of(suggestion, "category"), 200));
        // A category outside the list discards the whole suggestion, with its item positions and
        // alias.
        if (!category) continue;
        if (std::find(hints.order.begin(), hints.order.end(), *category) == hints.order.end()) {
            hints.order.push_back(*category);
            // Only the first suggestion of a category sets the note, even when that note is empty.
            hints.notes[*category] = member_text(member_of(suggestion, "note"), SPLIT_NOTE_LIMIT);
        }
        const nlohmann::json& aliases = member_of(suggestion, "beneficiary_aliases");
        std::optional<std::string> only_alias;
        // With two or more aliases there is no telling which item belongs to whom, so none is
        // passed on.
        if (aliases.is_array() && aliases.size() == 1 && aliases[0].is_string()) {
            only_alias =
                text::cut(text::collapse_whitespace(aliases[0].get<std::string>()), ALIAS_LIMIT);
        }
        const nlohmann::json& indexes = member_of(suggestion, "item_indexes");
        if (!indexes.is_array()) continue;
        for (const auto& index : indexes) {
            const auto position = item_position(index);
            if (!position) continue;
            hints.positions[*position] = *category;
            if (only_alias) hints.aliases[*position] = *only_alias;
        }
    }
    return hints;
}

/// Shares of 10000 by largest remainders, at least one basis point for every group.
std::vector<std::int64_t> basis_point_shares(const std::vector<std::int64_t>& subtotals) {
    const auto groups = static_cast<std::int64_t>(subtotals.size());
    // One basis point per group is set aside and the rest is shared by subtotal. Three equal
    // subtotals of 1 leave 9997 to share: each gets 1 + 3332 with remainder 1, which makes 9999,
    // and the last point goes to the first group: 3334, 3333, 3333. The subtotals must add up to
    // more than zero, since their total is the divisor.
    const std::int64_t spare = FULL_SHARE - groups;
    std::int64_t total = 0;
    for (const std::int64_t subtotal : subtotals) total += subtotal;
    std::vector<std::int64_t> shares;
    std::vector<std::int64_t> remainders;
    std::int64_t assigned = 0;
    for (const std::int64_t subtotal : subtotals) {
        // The product is taken in 128 bits because a large subtotal times almost 10000 could pass
        // the 64-bit range.
        const Int128 product = static_cast<Int128>(spare) * subtotal;
        shares.push_back(1 + static_cast<std::int64_t>(product / total));
        remainders.push_back(static_cast<std::int64_t>(product % total));
        assigned += shares.back();
    }
    std::vector<std::size_t> order(subtotals.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // A stable sort lets the earlier group win equal remainders, so the same input gives the same
    // shares.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return remainders[a] > remainders[b]; });
    // The points left over are fewer than the groups, because each remainder is smaller than the
    // total, so no group gets a second one.
    for (std::int64_t i = 0; i < FULL_SHARE - assigned; ++i) {
        ++shares[order[static_cast<std::size_t>(i) % order.size()]];
    }
    return shares;
}

}  // namespace

std::vector<std::string> _active_receipt_categories(Db& db) {
    std::vector<std::string> names;
    // Transfer categories are left out, so a list built here offers none to the steps that match
    // against it.
    for (const Row& row : ledger::active_category_rows(db, /*include_transfers=*/false)) {
        names.push_back(row.text("name"));
    }
    return names;
}

// The reader's category stands if it is listed and its confidence is at least 0.85. Otherwise
// ledger history may replace it, given a score of 90 or more: with a reader confidence of 0.6, a
// score of 92 replaces the category and a score of 89 leaves it at 0.6.
nlohmann::json _apply_receipt_category(Db& db, const nlohmann::json& raw_draft,
                                       const std::vector<std::string>& categories) {
    if (!raw_draft.is_object()) {
        throw ValidationError("The receipt reader's draft is not an object.");
    }
    nlohmann::json draft = raw_draft;
    // The member may be missing or of another type; an object is put in place first because
    // writing a named member into an array or a text would throw.
    if (!draft["field_confidence"].is_object())
        draft["field_confidence"] = nlohmann::json::object();
    if (const auto category =
            listed_category(categories, member_text(member_of(draft, "category"), 200))) {
        draft["category"] = *category;
        draft["category_source"] = "receipt contents";
    } else {
        draft["category"] = nullptr;
        // Zero confidence sends an unlisted category past the 0.85 check and on to the history
        // lookup.
        draft["field_confidence"]["category"] = 0;
        draft["category_source"] = "";
    }
    if (clamped_confidence(draft["field_confidence"]["category"]) >= 0.85) return draft;
    const std::string merchant = member_text(member_of(draft, "merchant"), 200);
    const std::string date = member_text(member_of(draft, "purchase_date"), 40);
    const auto total = whole_number(member_of(draft, "total_cents"));
    // The history lookup needs all three facts; without them the draft keeps what the reader gave.
    if (merchant.empty() || date.empty() || !total || *total <= 0) return draft;
    std::optional<ledger::CategorySuggestion> suggestion;
    try {
        // The total is negated because purchases are negative in the ledger: a receipt of 2599 is
        // looked up as -2599.
        suggestion =
            ledger::LearnedCategorizer::from_connection(db).suggest(date, merchant, -*total);
    } catch (const ValidationError&) {
        suggestion.reset();  // an unreadable date gives no suggestion
    }
    if (suggestion && suggestion->score >= 90) {
        draft["category"] = suggestion->category_name;
        // Scores run to 100 and confidences to 1, so 92 becomes 0.92.
        draft["field_confidence"]["category"] = suggestion->score / 100.0;
        draft["category_source"] = "ledger history · " + suggestion->method;
    }
    return draft;
}

// Lets learned history replace an item's category, but only where the receipt itself gives no
// stronger sign. Confidences are not compared: a suggestion with a listed category wins over the
// one the item had.
nlohmann::json _apply_receipt_item_history(Db& db, const nlohmann::json& raw_draft,
                                           const std::vector<std::string>& categories,
                                           std::string_view receipt_note) {
    nlohmann::json draft = raw_draft;
    if (!draft.is_object()) return draft;
    // Positions count here whatever category their suggestion names, so an item claimed by an
    // unlisted category is also kept from history.
    std::set<std::int64_t> explicit_positions;
    const nlohmann::json& suggestions = member_of(draft, "suggested_splits");
    if (suggestions.is_array()) {
        for (const auto& suggestion : suggestions) {
            const nlohmann::json& indexes = member_of(suggestion, "item_indexes");
            if (!indexes.is_array()) continue;
            for (const auto& index : indexes) {
                if (const auto position = item_position(index))
                    explicit_positions.insert(*position);
            }
        }
    }
    // One category named in the note shields every item that already has a listed category, not
    // only the items of the named one.
    const bool note_names_category = std::any_of(
        categories.begin(), categories.end(),
        [&](const std::string& category) { return contains_whole_word(receipt_note, category); });
    const std::string merchant = member_text(member_of(draft, "merchant"), 200);
    // Built at the first item that needs it and then reused, so a draft whose items all have
    // context never loads the history.
    std::optional<ledger::LearnedReceiptItemCategorizer> categorizer;
    nlohmann::json items = nlohmann::json::array();
    const nlohmann::json& given = member_of(draft, "items");
    if (given.is_array()) {
        for (std::size_t p = 0; p < given.size(); ++p) {
            if (!given[p].is_object()) continue;
            nlohmann::json item = given[p];
            const auto existing =
                listed_category(categories, member_text(member_of(item, "category"), 200));
            const bool has_alias = !member_text(member_of(item, "beneficiary_alias"), 80).empty();
            const bool context = has_alias ||
                                 explicit_positions.contains(static_cast<std::int64_t>(p)) ||
                                 (note_names_category && existing);
            std::optional<ledger::ReceiptItemCategorySuggestion> suggestion;
            if (!context) {
                if (!categorizer)
                    categorizer = ledger::LearnedReceiptItemCategorizer::from_connection(db);
                const std::string name = member_text(member_of(item, "name"), 300);
                suggestion = categorizer->suggest(name, ledger::normalize_product(name), merchant);
            }
            // A suggestion for a category outside the list counts as none, and the item falls back
            // to its own.
            const auto suggested =
                suggestion ? listed_category(categories, suggestion->category_name) : std::nullopt;
            if (suggested) {
                item["category"] = *suggested;
                // The label reads like "item history · method · 3 prior", with the evidence count
                // last.
                item["category_source"] =
                    text::cut("item history · " + suggestion->method + " · " +
                                  std::to_string(suggestion->evidence_count) + " prior",
                              SOURCE_LIMIT);
                item["category_confidence"] = suggestion->score / 100.0;
            } else if (existing) {
                // An item with neither a suggestion nor a listed category skips both branches and
                // is passed on unchanged.
                item["category"] = *existing;
                item["category_source"] = own_source(item);
                item["category_confidence"] = kept_confidence(item);
            }
            items.push_back(std::move(item));
        }
    }
    if (given.is_array()) draft["items"] = std::move(items);
    return draft;
}

// Works in two passes. The first gives each item a category or null; the second groups the priced
// items by category and turns the group subtotals into shares. The draft's old suggestions are
// read as hints at the start, before the new split replaces them.
nlohmann::json _apply_receipt_item_categories(const nlohmann::json& raw_draft,
                                              const std::vector<std::string>& categories,
                                              const PersonCategories& person_categories) {
    nlohmann::json draft = raw_draft;
    if (!draft.is_object()) return draft;
    const auto fallback =
        listed_category(categories, member_text(member_of(draft, "category"), 200));
    const SplitHints hints = split_hints(draft, categories);
    const double split_confidence = number_or(member_of(draft, "split_confidence"), 0);
    std::map<std::string, std::string> people;
    for (const auto& [alias, category] : person_categories) {
        // Keys are casefolded, so aliases that differ only in case share one entry and the last
        // one read wins.
        people[text::casefold(alias)] = category;
    }
    nlohmann::json items = nlohmann::json::array();
    const nlohmann::json& given = member_of(draft, "items");
    if (given.is_array()) {
        for (std::size_t p = 0; p < given.size(); ++p) {
            if (!given[p].is_object()) continue;
            nlohmann::json item = given[p];
            const auto position = static_cast<std::int64_t>(p);
            std::string alias = member_of(item, "beneficiary_alias").is_string()
                                    ? item["beneficiary_alias"].get<std::string>()
                                    : "";
            // The item's own alias comes first; the single alias of its suggestion only fills a
            // blank.
            if (text::trim(alias).empty() && hints.aliases.contains(position)) {
                alias = hints.aliases.at(position);
            }
            alias = text::cut(text::collapse_whitespace(alias), ALIAS_LIMIT);
            item["beneficiary_alias"] = alias.empty() ? nlohmann::json() : nlohmann::json(alias);
            // An empty alias skips the lookup, so it cannot match a saved entry whose alias is
            // empty.
            const auto person = alias.empty() ? people.end() : people.find(text::casefold(alias));
            // A saved category that is not in the list is ignored, and the next source in the
            // chain decides.
            const auto person_category =
                person == people.end() ? std::nullopt : listed_category(categories, person->second);
            const auto own =
                listed_category(categories, member_text(member_of(item, "category"), 200));
            // The order of these branches is the order of trust: saved person default, suggested
            // split, the item's own category, then the receipt's category.
            if (person_category) {
                item["category"] = *person_category;
                item["category_source"] = "saved person default";
                item["category_confidence"] = 1;
            } else if (hints.positions.contains(position)) {
                item["category"] = hints.positions.at(position);
                item["category_source"] = "receipt note";
                // A missing or zero split confidence becomes 0.9, while a positive one such as 0.7
                // is kept.
                item["category_confidence"] = split_confidence > 0 ? split_confidence : 0.9;
            } else if (own) {
                item["category"] = *own;
                item["category_source"] = own_source(item);
                item["category_confidence"] = kept_confidence(item);
            } else {
                // The fallback carries the receipt category's confidence. Without a fallback the
                // category is null, which rules out a split if the item has a price.
                item["category"] = fallback ? nlohmann::json(*fallback) : nlohmann::json();
                item["category_source"] = fallback ? "receipt fallback" : "";
                item["category_confidence"] =
                    fallback
                        ? number_or(member_of(member_of(draft, "field_confidence"), "category"), 0)
                        : 0.0;
            }
            items.push_back(std::move(item));
        }
        // Copied and not moved, because the grouping below still reads items.
        draft["items"] = items;
    }

    // The priced items of one category, in item order. Only positive line totals are added, so the
    // subtotal of a finished group is above zero, as the share calculation requires.
    struct Group {
        std::string category;
        std::vector<std::int64_t> positions{};
        std::vector<std::string> aliases{};
        std::vector<std::string> names{};
        std::int64_t subtotal = 0;
    };
    std::vector<Group> groups;
    for (std::size_t p = 0; p < items.size(); ++p) {
        const auto total = whole_number(member_of(items[p], "line_total_cents"));
        // Lines without a positive whole total, such as discounts or free items, take no part in
        // the split.
        if (!total || *total <= 0) continue;
        // One priced item without a category gives up the split, since shares of the remaining
        // items would not describe the whole receipt.
        if (!items[p]["category"].is_string()) {
            clear_split(draft);
            return draft;
        }
        const std::string category = items[p]["category"].get<std::string>();
        auto group = std::find_if(groups.begin(), groups.end(),
                                  [&](const Group& g) { return g.category == category; });
        if (group == groups.end()) {
            groups.push_back({.category = category});
            group = groups.end() - 1;
        }
        group->positions.push_back(static_cast<std::int64_t>(p));
        const std::string alias =
            member_text(member_of(items[p], "beneficiary_alias"), ALIAS_LIMIT);
        if (!alias.empty() && std::find(group->aliases.begin(), group->aliases.end(), alias) ==
                                  group->aliases.end()) {
            group->aliases.push_back(alias);
        }
        const std::string name = member_text(member_of(items[p], "name"), 300);
        group->names.push_back(name.empty() ? "Item " + std::to_string(p + 1) : name);
        group->subtotal += *total;
    }
    if (groups.empty()) {
        clear_split(draft);
        return draft;
    }
    // When all priced items agree, their category becomes the receipt's, even over a different one
    // set earlier, and no split is needed.
    if (groups.size() == 1) {
        draft["category"] = groups.front().category;
        if (member_text(member_of(draft, "category_source"), SOURCE_LIMIT).empty()) {
            draft["category_source"] = "receipt items";
        }
        clear_split(draft);
        return draft;
    }
    if (groups.size() > MAX_SPLIT_GROUPS) {
        // The items keep their categories here; only the split is withheld, with a reason in the
        // draft.
        draft["suggested_splits"] = nlohmann::json::array();
        draft["split_confidence"] = 0;
        draft["split_reason"] = "Too many item categories for an automatic split.";
        draft["split_source"] = "receipt items";
        return draft;
    }
    // Categories the suggestions named come first, in their order.
    std::stable_sort(groups.begin(), groups.end(), [&](const Group& a, const Group& b) {
        const auto rank = [&](const Group& g) {
            // A category no suggestion named ranks after all the named ones, and the stable sort
            // keeps such groups in item order. With hints Household, Groceries and groups
            // Groceries, Pets, Household, the result is Household, Groceries, Pets.
            const auto found = std::find(hints.order.begin(), hints.order.end(), g.category);
            return static_cast<std::size_t>(found - hints.order.begin());
        };
        return rank(a) < rank(b);
    });
    std::vector<std::int64_t> subtotals;
    for (const Group& group : groups) subtotals.push_back(group.subtotal);
    // Shares are matched to groups by index, so the sort must be finished first. Subtotals of 3000
    // and 1000 give 7500 and 2500.
    const std::vector<std::int64_t> shares = basis_point_shares(subtotals);
    nlohmann::json suggestions = nlohmann::json::array();
    for (std::size_t i = 0; i < groups.size(); ++i) {
        const Group& group = groups[i];
        const auto note = hints.notes.find(group.category);
        // The note is the first one suggested for the category; if that is missing or empty, the
        // item names are joined, as in "Milk + Bread".
        suggestions.push_back(
            {{"category", group.category},
             {"share_basis_points", shares[i]},
             {"item_indexes", group.positions},
             {"beneficiary_aliases", group.aliases},
             {"item_subtotal_cents", group.subtotal},
             {"note", note != hints.notes.end() && !note->second.empty()
                          ? note->second
                          : text::cut(joined(group.names, " + "), SPLIT_NOTE_LIMIT)}});
    }
    draft["suggested_splits"] = suggestions;
    const std::string source = member_text(member_of(draft, "split_source"), SOURCE_LIMIT);
    // A split that came from the receipt note keeps its own confidence and reason, since the
    // user's words shaped it.
    if (source.starts_with("receipt note")) {
        draft["split_source"] = source;
        draft["split_confidence"] = clamped_confidence(member_of(draft, "split_confidence"));
        draft["split_reason"] = member_text(member_of(draft, "split_reason"), 500);
    } else {
        // A calculated split gets at least 0.9: a stated 0.6 is raised to 0.9, and 0.95 stays.
        draft["split_confidence"] =
            std::max(clamped_confidence(member_of(draft, "split_confidence")), 0.9);
        draft["split_reason"] =
            "The split is calculated from the category selected for each priced receipt item; "
            "tax, discounts, fees, and rounding are allocated proportionally.";
        draft["split_source"] = "receipt item categories";
    }
    return draft;
}

}  // namespace quorvanta::receipts
