#pragma once
/// The category defaults of receipt people (`app_settings` key `receipt_person_category_defaults`):
/// a JSON list of at most 40 objects, an alias of a household member and the category their
/// purchases default to. Category administration keeps those names in step when a category is
/// renamed, archived or merged.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.hpp"

namespace quorvanta::receipts {

/// The settings key that holds the list.
inline constexpr std::string_view RECEIPT_PERSON_CATEGORY_DEFAULTS_KEY =
    "receipt_person_category_defaults";

/// At most this many receipt people are kept.
inline constexpr std::size_t MAX_RECEIPT_PEOPLE = 40;

/// One receipt person: an alias and the category of their purchases.
struct ReceiptPerson {
    std::string alias;
    std::string category;
};

/*
** The alias with its white-space runs collapsed and trimmed (empty stays empty). Throws
** ValidationError "Receipt person aliases must be 80 characters or fewer.", "'{alias}' is
** reserved for the profile owner." (for "i", "me", "owner" and "myself" in any case) or "Receipt
** person aliases cannot contain control characters."
*/
std::string _clean_alias(std::string_view alias);

/*
** The stored receipt people: of the first 40 entries, the objects whose alias cleans to a
** non-empty alias not seen before (ignoring case) and whose category is an active category other
** than "Transfers" (ignoring case), returned in the category's own spelling. A missing or
** unreadable value gives none.
*/
std::vector<ReceiptPerson> receipt_person_category_defaults(Db& db);

/// The receipt people as a map from the case-folded alias to the category.
std::map<std::string, std::string> receipt_person_category_map(Db& db);

/*
** Saves the rows (alias and category each, in order; rows with both blank are skipped) as the
** list, with `updated_at` now. Throws ValidationError "Each receipt person needs one category.",
** "Save no more than 40 receipt people.", the sentences of _clean_alias, "Enter both an alias and
** category, or leave both blank.", "'{category}' is not an active spending category." or
** "'{alias}' appears more than once." Never commits.
*/
void save_receipt_person_category_defaults(Db& db, const std::vector<std::string>& aliases,
                                           const std::vector<std::string>& categories);

/*
** Every object entry whose `category` equals `old_name` (full case folding) takes `new_name`, or
** is removed when there is none; other entries and fields stay as they are, in their order. The
** list is written back compactly (non-ASCII kept as UTF-8) with `updated_at`, only when something
** changed. A missing value, or one that is not a readable JSON list, is left alone. Returns true
** when the list was written. Never commits.
*/
bool rename_receipt_person_category(Db& db, std::string_view old_name,
                                    std::optional<std::string_view> new_name);

}  // namespace quorvanta::receipts
