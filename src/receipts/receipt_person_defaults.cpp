/*
 * Keeps the receipt people as one JSON list in a single `app_settings` row, and treats it
 * differently by direction. Saving is strict: the first bad row throws before anything is written.
 * Reading is lenient: an entry that no longer passes is skipped, so a category archived later does
 * not spoil the rest of the list. Both share `_clean_alias` and the case-folded map from
 * `spending_categories`. Renaming edits the stored JSON directly, so it also keeps entries that
 * reading would skip.
 */
#include "receipts/receipt_person_defaults.hpp"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <set>

#include "core/errors.hpp"
#include "core/text.hpp"
#include "ledger/categories/categories.hpp"

namespace quorvanta::receipts {

namespace {

constexpr std::size_t MAX_ALIAS_LENGTH = 80;
// Compared with a case-folded alias, so new words must be added in lower case.
constexpr std::array<std::string_view, 4> OWNER_WORDS = {"i", "me", "owner", "myself"};

// Active category names other than "Transfers", by their case-folded name.
std::map<std::string, std::string> spending_categories(Db& db) {
    std::map<std::string, std::string> names;
    for (const std::string& name : ledger::ordered_category_names(db)) {
        const std::string folded = text::casefold(name);
        if (folded == "transfers") continue;
        // `emplace` keeps the first name when two fold alike, so the order of
        // `ordered_category_names` decides.
        names.emplace(folded, name);
    }
    return names;
}

// Indent -1 puts the JSON on one line, and `replace` turns invalid UTF-8 into U+FFFD where the
// default handler would throw.
std::string compact(const nlohmann::json& value) {
    return value.dump(-1, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string _clean_alias(std::string_view raw) {
    const std::string alias = text::collapse_whitespace(raw);
    // Empty is returned, not refused, because blank means something different to each caller:
    // reading skips the entry, saving allows it when the category is blank too.
    if (alias.empty()) return alias;
    if (text::length(alias) > MAX_ALIAS_LENGTH) {
        throw ValidationError("Receipt person aliases must be 80 characters or fewer.");
    }
    const std::string folded = text::casefold(alias);
    if (std::find(OWNER_WORDS.begin(), OWNER_WORDS.end(), folded) != OWNER_WORDS.end()) {
        throw ValidationError("'" + alias + "' is reserved for the profile owner.");
    }
    for (const char32_t c : text::to_u32(alias)) {
        if (c < 32)
            throw ValidationError("Receipt person aliases cannot contain control characters.");
    }
    return alias;
}

std::vector<ReceiptPerson> receipt_person_category_defaults(Db& db) {
    std::vector<ReceiptPerson> people;
    const auto stored = db.scalar("SELECT value_text FROM app_settings WHERE key = :key",
                                  {{":key", RECEIPT_PERSON_CATEGORY_DEFAULTS_KEY}});
    if (!stored.is_text()) return people;
    // With exceptions off, broken JSON gives a discarded value, which fails `is_array` below like
    // any other non-list.
    const nlohmann::json list =
        nlohmann::json::parse(stored.as_text(), nullptr, /*allow_exceptions=*/false);
    if (!list.is_array()) return people;
    const auto categories = spending_categories(db);
    std::set<std::string> seen;
    // The limit is on entries looked at, not people accepted: with 45 stored entries and 3 bad
    // ones among the first 40, at most 37 are returned.
    const std::size_t count = std::min(list.size(), MAX_RECEIPT_PEOPLE);
    for (std::size_t i = 0; i < count; ++i) {
        const nlohmann::json& entry = list[i];
        if (!entry.is_object()) continue;
        // A missing or non-string field reads as empty text, so `get` cannot throw on a wrong
        // type.
        const auto text_of = [&](const char* key) {
            return entry.contains(key) && entry[key].is_string() ? entry[key].get<std::string>()
                                                                 : std::string();
        };
        std::string alias;
        try {
            alias = _clean_alias(text_of("alias"));
        } catch (const ValidationError&) {
            continue;
        }
        if (alias.empty()) continue;
        const auto category = categories.find(text::casefold(text::trim(text_of("category"))));
        if (category == categories.end()) continue;
        // Checked last, so an entry dropped for its category does not claim the alias: with "Kid"
        // on an archived category and then "kid" on an active one, the second is kept.
        if (!seen.insert(text::casefold(alias)).second) continue;
        people.push_back({alias, category->second});
    }
    return people;
}

std::map<std::string, std::string> receipt_person_category_map(Db& db) {
    std::map<std::string, std::string> map;
    for (ReceiptPerson& person : receipt_person_category_defaults(db)) {
        // Aliases are already unique when folded, so `emplace` drops none; look-ups must fold the
        // alias too.
        map.emplace(text::casefold(person.alias), std::move(person.category));
    }
    return map;
}

void save_receipt_person_category_defaults(Db& db, const std::vector<std::string>& aliases,
                                           const std::vector<std::string>& categories) {
    if (aliases.size() != categories.size()) {
        throw ValidationError("Each receipt person needs one category.");
    }
    // Counts submitted rows, blank ones included, so 41 rows are refused even if two are blank.
    if (aliases.size() > MAX_RECEIPT_PEOPLE) {
        throw ValidationError("Save no more than 40 receipt people.");
    }
    const auto active = spending_categories(db);
    std::set<std::string> seen;
    nlohmann::json list = nlohmann::json::array();
    for (std::size_t i = 0; i < aliases.size(); ++i) {
        const std::string alias = _clean_alias(aliases[i]);
        const std::string category_text = text::trim(categories[i]);
        if (alias.empty() && category_text.empty()) continue;
        if (alias.empty() || category_text.empty()) {
            throw ValidationError("Enter both an alias and category, or leave both blank.");
        }
        const auto category = active.find(text::casefold(category_text));
        if (category == active.end()) {
            throw ValidationError("'" + category_text + "' is not an active spending category.");
        }
        if (!seen.insert(text::casefold(alias)).second) {
            throw ValidationError("'" + alias + "' appears more than once.");
        }
        nlohmann::json entry = nlohmann::json::object();
        entry["alias"] = alias;
        entry["category"] = category->second;
        list.push_back(std::move(entry));
    }
    // Reached only when each row has passed. With no filled rows it stores `[]`, which reads back
    // as nobody.
    db.execute(R"sql(
        INSERT INTO app_settings (key, value_text, updated_at)
        VALUES (:key, :value, CURRENT_TIMESTAMP)
        ON CONFLICT(key) DO UPDATE SET value_text = excluded.value_text,
                                       updated_at = excluded.updated_at)sql",
               {{":key", RECEIPT_PERSON_CATEGORY_DEFAULTS_KEY}, {":value", compact(list)}});
}

bool rename_receipt_person_category(Db& db, std::string_view old_name,
                                    std::optional<std::string_view> new_name) {
    const auto stored = db.scalar("SELECT value_text FROM app_settings WHERE key = :key",
                                  {{":key", RECEIPT_PERSON_CATEGORY_DEFAULTS_KEY}});
    if (!stored.is_text()) return false;
    // Member order is the owner's own, so it is kept as read.
    nlohmann::ordered_json list =
        nlohmann::ordered_json::parse(stored.as_text(), nullptr, /*allow_exceptions=*/false);
    if (!list.is_array()) return false;

    const std::string folded_old = text::casefold(old_name);
    nlohmann::ordered_json rewritten = nlohmann::ordered_json::array();
    bool changed = false;
    for (auto& entry : list) {
        const bool names_old = entry.is_object() && entry.contains("category") &&
                               entry["category"].is_string() &&
                               text::casefold(entry["category"].get<std::string>()) == folded_old;
        if (!names_old) {
            rewritten.push_back(std::move(entry));
            continue;
        }
        changed = true;
        // With no new name the entry is left out of `rewritten`, which removes it.
        if (!new_name) continue;
        entry["category"] = std::string(*new_name);
        rewritten.push_back(std::move(entry));
    }
    // Returning here leaves `updated_at` untouched when no entry named the category.
    if (!changed) return false;
    db.execute(R"sql(
        UPDATE app_settings SET value_text = :value, updated_at = CURRENT_TIMESTAMP
        WHERE key = :key)sql",
               {{":key", RECEIPT_PERSON_CATEGORY_DEFAULTS_KEY},
                {":value", rewritten.dump(-1, ' ', /*ensure_ascii=*/false,
                                          nlohmann::ordered_json::error_handler_t::replace)}});
    return true;
}

}  // namespace quorvanta::receipts
