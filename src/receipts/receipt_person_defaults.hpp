#pragma once
/// The category defaults of receipt people (`app_settings` key `receipt_person_category_defaults`):
/// a JSON list whose object entries name a category. Category administration keeps those names in
/// step when a category is renamed, archived or merged.

#include <optional>
#include <string_view>

#include "core/db.hpp"

namespace quorvanta::receipts {

/// The settings key that holds the list.
inline constexpr std::string_view RECEIPT_PERSON_CATEGORY_DEFAULTS_KEY =
    "receipt_person_category_defaults";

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
