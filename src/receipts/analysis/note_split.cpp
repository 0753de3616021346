/*
 * Works out how a receipt's total divides between categories when the owner's note says who the
 * purchase was for. _apply_receipt_note_split drives it: it cleans the note, builds a lookup from
 * case-folded alias to listed category, and tries the item-order rule, then the reader's own
 * suggestions, then equal shares. The first that succeeds overwrites the four split members of a
 * copied draft; if none does, the split is cleared. Shares are basis points, and an accepted split
 * adds up to exactly 10000 over at least two categories. The two rules built on named people
 * depend on the order in which _note_beneficiary_roles lists them.
 */
#include "receipts/analysis/note_split.hpp"

#include <algorithm>
#include <set>

#include "core/regex.hpp"
#include "core/text.hpp"
#include "receipts/analysis/draft_members.hpp"

namespace quorvanta::receipts {

namespace {

constexpr std::size_t NOTE_LIMIT = 2000;
constexpr std::size_t SPLIT_NOTE_LIMIT = 300;
constexpr std::size_t ALIAS_LIMIT = 80;
constexpr std::int64_t FULL_SHARE = 10000;

/// A priced item: an object whose line total is a whole number above zero.
std::optional<std::int64_t> priced_total(const nlohmann::json& item) {
    if (!item.is_object()) return std::nullopt;
    const auto total = whole_number(member_of(item, "line_total_cents"));
    // A zero or negative line counts as unpriced: it makes the item-order rule give up, and it
    // can't be part of a complete reader split.
    if (!total || *total <= 0) return std::nullopt;
    return total;
}

std::string item_name(const nlohmann::json& item, std::size_t position) {
    const std::string name = member_text(member_of(item, "name"), 300);
    // Positions count from 0 but the label from 1, so an unnamed item at position 0 becomes "Item
    // 1".
    return name.empty() ? "Item " + std::to_string(position + 1) : name;
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (const std::string& part : parts) {
        if (!out.empty()) out += separator;
        out += part;
    }
    return out;
}

void add_once(std::vector<std::string>& list, const std::string& value) {
    if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

/// The category of one person: the owner's is the primary one; a guest's the saved default,
/// else the gift category.
std::string beneficiary_category(const Beneficiary& person, const std::string& primary,
                                 const std::string& gift,
                                 const std::map<std::string, std::string>& person_lookup) {
    if (person.role == "owner") return primary;
    // The lookup's keys are case-folded, so the alias must be folded as well or a saved default
    // would be missed.
    const auto found = person_lookup.find(text::casefold(person.alias));
    // An empty value stands for a saved category that is not in the run's list; such a guest is
    // treated like one without a default.
    if (found != person_lookup.end() && !found->second.empty()) return found->second;
    return gift;
}

// Guards both rules that work from named people. Their callers dereference `primary` and `gift`
// right after it, so the presence tests must stay. With equal categories the owner and guests
// without a default would fall together, leaving nothing to divide between them.
bool meal_rule_applies(const std::vector<Beneficiary>& beneficiaries,
                       const std::optional<std::string>& primary,
                       const std::optional<std::string>& gift) {
    return !beneficiaries.empty() && primary && gift && *primary != *gift &&
           text::casefold(*primary) != "transfers";
}

/// Collapsed aliases of a suggestion: its first 40 entries, cut to 80, blanks dropped.
std::vector<std::string> suggestion_aliases(const nlohmann::json& suggestion) {
    std::vector<std::string> aliases;
    const nlohmann::json& list = member_of(suggestion, "beneficiary_aliases");
    if (!list.is_array()) return aliases;
    std::size_t taken = 0;
    for (const auto& entry : list) {
        // Counts entries before looking at them, so blank or non-text entries use up the limit of
        // 40 too.
        if (taken++ == 40) break;
        const std::string alias =
            entry.is_string()
                ? text::cut(text::collapse_whitespace(entry.get<std::string>()), ALIAS_LIMIT)
                : "";
        if (!alias.empty()) aliases.push_back(alias);
    }
    return aliases;
}

/// A reader's suggestions grouped by category.
struct SuggestionGroup {
    std::string category;
    std::string note;
    std::int64_t share = 0;
    std::vector<std::string> aliases{};
    std::vector<std::int64_t> positions{};
};

// Turns the reader's suggestions into one group per category, in order of first appearance, adding
// up shares and collecting aliases and item positions. It does not check the sum of the shares;
// the caller does that before using the groups.
std::vector<SuggestionGroup> reader_groups(const nlohmann::json& draft,
                                           const std::vector<std::string>& categories,
                                           const std::map<std::string, std::string>& lookup) {
    std::vector<SuggestionGroup> groups;
    const nlohmann::json& suggestions = member_of(draft, "suggested_splits");
    if (!suggestions.is_array()) return groups;
    std::size_t seen = 0;
    for (const auto& suggestion : suggestions) {
        // Skipped suggestions count towards the eight as well, so a ninth entry is ignored even if
        // earlier ones were unusable.
        if (seen++ == 8) break;
        if (!suggestion.is_object()) continue;
        // Taking the list's spelling lets the exact comparison further down merge "gift" and
        // "Gift" into one group.
        std::optional<std::string> category =
            listed_category(categories, member_text(member_of(suggestion, "category"), 200));
        const std::vector<std::string> aliases = suggestion_aliases(suggestion);
        // Named people who all default to one category decide the suggestion's category.
        std::set<std::string> person_categories;
        bool all_mapped = true;
        bool any_guest = false;
        for (const std::string& alias : aliases) {
            // The owner has no say here: only guests' saved defaults can override the suggested
            // category.
            if (text::casefold(alias) == "owner") continue;
            any_guest = true;
            const auto found = lookup.find(text::casefold(alias));
            if (found == lookup.end() || found->second.empty()) {
                all_mapped = false;
            } else {
                person_categories.insert(found->second);
            }
        }
        // If a suggestion names "owner" and "Ann" and Ann's default is "Family", it moves to
        // "Family" whatever category the reader gave, even an unlisted one. A guest without a
        // default, or guests with different defaults, leave the reader's category in place.
        if (any_guest && all_mapped && person_categories.size() == 1) {
            category = *person_categories.begin();
        }
        const auto share = whole_number(member_of(suggestion, "share_basis_points"));
        // A share of 10000 would leave nothing for a second category, so 9999 is the highest
        // accepted. The share of a skipped suggestion is missing from the sum that the caller
        // compares with 10000.
        if (!share || !category || text::casefold(*category) == "transfers" || *share < 1 ||
            *share > 9999) {
            continue;
        }
        auto group = std::find_if(groups.begin(), groups.end(), [&](const SuggestionGroup& g) {
            return g.category == *category;
        });
        if (group == groups.end()) {
            // The group keeps the note of its first suggestion; notes of later ones in the same
            // category are dropped.
            groups.push_back(
                {.category = *category,
                 .note = member_text(member_of(suggestion, "note"), SPLIT_NOTE_LIMIT)});
            // push_back may move the vector's storage, which invalidates the iterator found above,
            // so it is taken again.
            group = groups.end() - 1;
        }
        group->share += *share;
        for (const std::string& alias : aliases) group->aliases.push_back(alias);
        const nlohmann::json& indexes = member_of(suggestion, "item_indexes");
        if (indexes.is_array()) {
            for (const auto& index : indexes) {
                // Positions outside 0 to 299 or not whole are left out without rejecting the
                // suggestion.
                if (const auto position = item_position(index))
                    group->positions.push_back(*position);
            }
        }
    }
    return groups;
}

// Builds the split members from groups already checked by the caller. The groups are taken by
// value because their positions are sorted and stripped of repeats here.
nlohmann::json reader_split(const nlohmann::json& draft, std::vector<SuggestionGroup> groups) {
    const nlohmann::json& items = member_of(draft, "items");
    std::map<std::int64_t, std::int64_t> priced;
    if (items.is_array()) {
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (const auto total = priced_total(items[i]))
                priced[static_cast<std::int64_t>(i)] = *total;
        }
    }
    std::vector<std::int64_t> named;
    for (const SuggestionGroup& group : groups) {
        named.insert(named.end(), group.positions.begin(), group.positions.end());
    }
    std::vector<std::int64_t> sorted = named;
    std::sort(sorted.begin(), sorted.end());
    // Repeats are looked for across all groups before each group's own list is made unique, since
    // afterwards a position named twice in one group would no longer show.
    const bool repeated = std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end();
    std::vector<std::int64_t> priced_positions;
    for (const auto& [position, total] : priced) priced_positions.push_back(position);
    // Complete means that the groups name each priced item exactly once and nothing else. With
    // priced items 0 and 2, groups {0} and {2} are complete; {0} and {0, 2} repeat an item, and
    // {0} and {1, 2} name an unpriced one. The map yields its keys in ascending order, so the two
    // lists compare directly.
    const bool complete = !priced.empty() && !repeated && sorted == priced_positions;
    nlohmann::json suggestions = nlohmann::json::array();
    for (SuggestionGroup& group : groups) {
        std::sort(group.positions.begin(), group.positions.end());
        group.positions.erase(std::unique(group.positions.begin(), group.positions.end()),
                              group.positions.end());
        std::vector<std::string> aliases{};
        for (const std::string& alias : group.aliases) add_once(aliases, alias);
        std::int64_t subtotal = 0;
        // Subtotals are filled for all groups or for none; 0 marks a split whose items could not
        // be matched in full. Completeness also ensures that the map lookup finds an existing
        // entry.
        if (complete) {
            for (const std::int64_t position : group.positions) subtotal += priced[position];
        }
        suggestions.push_back({{"category", group.category},
                               {"share_basis_points", group.share},
                               {"item_indexes", group.positions},
                               {"beneficiary_aliases", aliases},
                               {"item_subtotal_cents", subtotal},
                               {"note", group.note}});
    }
    return {{"suggested_splits", suggestions},
            {"split_confidence", clamped_confidence(member_of(draft, "split_confidence"))},
            {"split_reason", member_text(member_of(draft, "split_reason"), 500)},
            {"split_source", "receipt note · reader suggestion"}};
}

// Gives each named person the same share and adds the shares up per category. It needs no items,
// so it serves as the last attempt when the note names people but nothing ties them to lines.
std::optional<nlohmann::json> equal_share_split(const std::vector<Beneficiary>& beneficiaries,
                                                const std::optional<std::string>& primary,
                                                const std::optional<std::string>& gift,
                                                const std::map<std::string, std::string>& lookup) {
    if (!meal_rule_applies(beneficiaries, primary, gift)) return std::nullopt;
    std::vector<std::pair<std::string, std::vector<std::string>>> groups;
    for (const Beneficiary& person : beneficiaries) {
        const std::string category = beneficiary_category(person, *primary, *gift, lookup);
        auto group = std::find_if(groups.begin(), groups.end(),
                                  [&](const auto& g) { return g.first == category; });
        if (group == groups.end()) {
            groups.emplace_back(category, std::vector<std::string>{});
            group = groups.end() - 1;
        }
        group->second.push_back(person.alias);
    }
    // Saved defaults can bring everyone into the owner's category, and a single category is no
    // split.
    if (groups.size() < 2) return std::nullopt;
    const auto people = static_cast<std::int64_t>(beneficiaries.size());
    nlohmann::json suggestions = nlohmann::json::array();
    std::int64_t assigned = 0;
    for (std::size_t i = 0; i < groups.size(); ++i) {
        const auto& [category, aliases] = groups[i];
        // The division rounds down and the last group takes the remainder, so the sum stays 10000.
        // For the owner and two guests in the gift category, the owner's group gets 1 * 10000 / 3
        // = 3333 and the guests' 6667.
        const std::int64_t share =
            i + 1 == groups.size()
                ? FULL_SHARE - assigned
                : static_cast<std::int64_t>(aliases.size()) * FULL_SHARE / people;
        assigned += share;
        suggestions.push_back(
            {{"category", category},
             {"share_basis_points", share},
             {"item_indexes", nlohmann::json::array()},
             {"beneficiary_aliases", aliases},
             {"item_subtotal_cents", 0},
             {"note", text::cut("Share for " + joined(aliases, ", "), SPLIT_NOTE_LIMIT)}});
    }
    return nlohmann::json{{"suggested_splits", suggestions},
                          {"split_confidence", 0.85},
                          {"split_reason", "The note explicitly names " + std::to_string(people) +
                                               " beneficiaries, but does not map priced items."},
                          {"split_source", "receipt note · equal-share fallback"}};
}

}  // namespace

PersonCategories _receipt_person_categories_for_note(std::string_view note,
                                                     const PersonCategories& person_categories) {
    PersonCategories out;
    for (const auto& [alias, category] : person_categories) {
        // The alias is returned case-folded, not in its saved spelling, while the category is
        // passed on unchanged.
        const std::string folded = text::casefold(alias);
        if (contains_whole_word(note, folded)) out.emplace_back(folded, category);
    }
    return out;
}

std::vector<std::string> _note_people(std::string_view text_value) {
    // The word boundaries keep names such as "Anderson" whole; only a separate "and" becomes a
    // comma.
    static const Regex AND_WORD(R"(\band\b)", Regex::IGNORECASE);
    const std::string commas = AND_WORD.replace(text_value, ",");
    std::vector<std::string> people;
    for (const std::string& part : text::split(commas, ',')) {
        std::u32string chars = text::to_u32(part);
        // Applied to the ends of a name only, so the hyphen in "Jean-Luc" survives.
        const auto strip = [](char32_t c) {
            return text::is_space(c) || c == U',' || c == U'.' || c == U';' || c == U':' ||
                   c == U'-';
        };
        std::size_t begin = 0;
        std::size_t end = chars.size();
        while (begin < end && strip(chars[begin])) ++begin;
        while (end > begin && strip(chars[end - 1])) --end;
        // "Ann, and Bo" becomes "Ann, , Bo" after the replacement; the blank part between the
        // commas is dropped here.
        if (begin == end) continue;
        people.push_back(text::from_u32(chars.substr(begin, end - begin)));
        // Seven guests plus the owner make eight people, the most that the item-order rule
        // accepts.
        if (people.size() == 7) break;
    }
    return people;
}

std::vector<Beneficiary> _note_beneficiary_roles(std::string_view note) {
    // The guest text runs to the first full stop, semicolon or the end of the note, within 80
    // characters: "dinner for me and Maren. Thanks" captures "Maren".
    static const Regex OWNER_FIRST(R"(\bfor\s+(?:me|myself|i)\s+and\s+(.{1,80}?)(?:[.;]|$))",
                                   Regex::IGNORECASE | Regex::DOTALL);
    // Here the owner closes the list: "for Ann, Bo and me" captures "Ann, Bo". It is tried only
    // when the owner-first pattern finds no match.
    static const Regex OWNER_LAST(R"(\bfor\s+(.{1,80}?)\s+and\s+(?:i|me|myself)\b)",
                                  Regex::IGNORECASE | Regex::DOTALL);
    std::vector<Beneficiary> out;
    if (const auto found = OWNER_FIRST.search(note)) {
        const std::vector<std::string> guests = _note_people(found->str(1));
        if (guests.empty()) return out;
        out.push_back({"owner", "owner"});
        for (const std::string& guest : guests) out.push_back({"guest", guest});
        return out;
    }
    if (const auto found = OWNER_LAST.search(note)) {
        const std::vector<std::string> guests = _note_people(found->str(1));
        if (guests.empty()) return out;
        // Guests go in before the owner to keep the note's order, which the item-order rule pairs
        // with the receipt's lines.
        for (const std::string& guest : guests) out.push_back({"guest", guest});
        out.push_back({"owner", "owner"});
    }
    return out;
}

std::optional<nlohmann::json> _item_order_split_suggestion(
    const nlohmann::json& draft, const std::vector<Beneficiary>& beneficiaries,
    const std::optional<std::string>& primary, const std::optional<std::string>& gift,
    const std::map<std::string, std::string>& person_lookup) {
    if (!meal_rule_applies(beneficiaries, primary, gift)) return std::nullopt;
    const nlohmann::json& items = member_of(draft, "items");
    // Compares the count of all lines, priced or not, so an extra line for a discount or a fee
    // rules this split out.
    if (!items.is_array() || items.size() != beneficiaries.size() || items.size() < 2 ||
        items.size() > 8) {
        return std::nullopt;
    }
    struct Group {
        std::string category;
        std::vector<std::int64_t> positions{};
        std::vector<std::string> aliases{};
        std::vector<std::string> names{};
        std::int64_t subtotal = 0;
    };
    std::vector<Group> groups;
    std::int64_t total = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const auto line_total = priced_total(items[i]);
        // One unpriced line rejects the whole rule, because skipping it would shift the pairing of
        // later items and people.
        if (!line_total) return std::nullopt;
        const std::string category =
            beneficiary_category(beneficiaries[i], *primary, *gift, person_lookup);
        auto group = std::find_if(groups.begin(), groups.end(),
                                  [&](const Group& g) { return g.category == category; });
        if (group == groups.end()) {
            groups.push_back({.category = category});
            group = groups.end() - 1;
        }
        group->positions.push_back(static_cast<std::int64_t>(i));
        group->aliases.push_back(beneficiaries[i].alias);
        group->names.push_back(item_name(items[i], i));
        group->subtotal += *line_total;
        total += *line_total;
    }
    if (groups.size() < 2) return std::nullopt;
    nlohmann::json suggestions = nlohmann::json::array();
    std::int64_t assigned = 0;
    for (std::size_t i = 0; i < groups.size(); ++i) {
        const Group& group = groups[i];
        // Rounds to the nearest basis point, and the last group takes what is left. Subtotals of
        // 2000 and 1000 give (20000000 + 1500) / 3000 = 6667 and then 3333. The total can't be
        // zero, as each item was priced above zero.
        const std::int64_t share = i + 1 == groups.size()
                                       ? FULL_SHARE - assigned
                                       : (group.subtotal * FULL_SHARE + total / 2) / total;
        assigned += share;
        std::string role = "other guest item";
        // The wording follows the group's category: the primary one reads as the owner's even if a
        // guest's default put an item there. Otherwise one guest with a saved default is enough to
        // have the group's aliases named.
        if (group.category == *primary) {
            role = "owner's item";
        } else {
            const bool saved = std::any_of(
                group.aliases.begin(), group.aliases.end(), [&](const std::string& alias) {
                    const auto found = person_lookup.find(text::casefold(alias));
                    return found != person_lookup.end() && !found->second.empty();
                });
            if (saved) role = joined(group.aliases, ", ") + " item";
        }
        suggestions.push_back(
            {{"category", group.category},
             {"share_basis_points", share},
             {"item_indexes", group.positions},
             {"beneficiary_aliases", group.aliases},
             {"item_subtotal_cents", group.subtotal},
             {"note", text::cut(joined(group.names, " + ") + " · " + role, SPLIT_NOTE_LIMIT)}});
    }
    return nlohmann::json{
        {"suggested_splits", suggestions},
        {"split_confidence", 0.88},
        {"split_reason", "The note lists " + std::to_string(beneficiaries.size()) +
                             " diners and the receipt has " + std::to_string(items.size()) +
                             " priced items; items are assigned in the same order for review, "
                             "with tax and discounts proportional."},
        {"split_source", "receipt note · item-order rule"}};
}

nlohmann::json _apply_receipt_note_split(const nlohmann::json& raw_draft,
                                         std::string_view receipt_note,
                                         const std::vector<std::string>& categories,
                                         const PersonCategories& person_categories) {
    nlohmann::json draft = raw_draft;
    if (!draft.is_object()) return draft;
    // Whitespace is collapsed before the cut, so runs of blanks don't use up the limit.
    const std::string note = text::cut(text::collapse_whitespace(receipt_note), NOTE_LIMIT);
    if (note.empty()) {
        // Without a note the existing `split_source` stays, unlike the final clearing below, which
        // empties it.
        clear_split(draft, /*keep_source=*/true);
        return draft;
    }
    // Read from the draft as it stands, so a category set after this step has no effect on the
    // split.
    const std::optional<std::string> primary =
        listed_category(categories, member_text(member_of(draft, "category"), 200));
    // If the list has no "Gift" category, the item-order and equal-share rules are both off, and
    // only the reader's suggestions can give a split.
    const std::optional<std::string> gift = listed_category(categories, "Gift");
    std::map<std::string, std::string> lookup;
    for (const auto& [alias, category] : person_categories) {
        // An unlisted default is stored as empty text, which later reads as no default. If two
        // aliases fold to the same text, the later one wins.
        lookup[text::casefold(alias)] = listed_category(categories, category).value_or("");
    }
    const std::vector<Beneficiary> beneficiaries = _note_beneficiary_roles(note);
    // Tried first because it rests on actual line prices; a success replaces suggestions that the
    // reader made.
    if (auto split = _item_order_split_suggestion(draft, beneficiaries, primary, gift, lookup)) {
        draft.update(*split);
        return draft;
    }
    std::vector<SuggestionGroup> groups = reader_groups(draft, categories, lookup);
    std::int64_t shares = 0;
    for (const SuggestionGroup& group : groups) shares += group.share;
    // The sum must match exactly: groups of 6000 and 3000 are not scaled up but passed over in
    // favour of equal shares.
    if (groups.size() >= 2 && shares == FULL_SHARE) {
        draft.update(reader_split(draft, std::move(groups)));
        return draft;
    }
    if (auto split = equal_share_split(beneficiaries, primary, gift, lookup)) {
        draft.update(*split);
        return draft;
    }
    // Removes reader suggestions that failed the checks above, so they don't remain in the draft
    // as if accepted.
    clear_split(draft);
    return draft;
}

}  // namespace quorvanta::receipts
