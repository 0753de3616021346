#pragma once
/// What the enrichment steps read out of a raw receipt draft, which may hold anything: whole
/// numbers, trimmed and cut texts, category names looked up in the run's category list, and the
/// whole-word test of a note.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvanta::receipts {

/// A whole number (an integral JSON number), or none.
std::optional<std::int64_t> whole_number(const nlohmann::json& value);

/// A text value trimmed and cut to `limit` characters; anything else gives empty text.
std::string member_text(const nlohmann::json& value, std::size_t limit);

/// The member of an object, or null.
const nlohmann::json& member_of(const nlohmann::json& object, const char* name);

/// A confidence read as a number (numeric text counts), clamped to 0..1; unreadable gives 0.
double clamped_confidence(const nlohmann::json& value);

/// The list's spelling of `name` (trimmed, compared by full case folding), or none.
std::optional<std::string> listed_category(const std::vector<std::string>& categories,
                                           std::string_view name);

/*
** True when `word` occurs in `text` as a whole word, ignoring case: no letter, digit or underscore
** stands right before or after it.
*/
bool contains_whole_word(std::string_view text, std::string_view word);

/// An item position named by a split suggestion: a whole number from 0 to 299.
std::optional<std::int64_t> item_position(const nlohmann::json& value);

/// The draft with an empty split: no suggestions, confidence 0, empty reason and source.
void clear_split(nlohmann::json& draft, bool keep_source = false);

}  // namespace quorvanta::receipts
