#pragma once
/// The readers that turn each member of a raw receipt draft into its canonical form. None of
/// them fails: a value they cannot read becomes empty, null or the default.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

namespace quorvanta::receipts {

/// The value's text form, trimmed and cut to its first `limit` characters; null, empty text, 0
/// and false give empty text.
std::string _text(const nlohmann::json& value, std::size_t limit);

/// As _text, but null when the result is empty.
std::optional<std::string> _optional_text(const nlohmann::json& value, std::size_t limit);

/*
** A whole number from 0 to 9223372036854775807, or null: numbers are cut toward zero, texts must
** spell a whole number (digits, an optional sign, surrounding blanks), true and false count as 1
** and 0; null, empty text, anything else and anything out of range give null.
*/
std::optional<std::int64_t> _nonnegative_int(const nlohmann::json& value);

/// Thousandths of a positive decimal, halves away from zero; null or empty text, an unreadable
/// value, 0 and negative results give `fallback`.
std::optional<std::int64_t> _positive_milli(const nlohmann::json& value,
                                            std::optional<std::int64_t> fallback);

/*
** A quantity or size of a draft item: the decimal member (`quantity`, `size_value`) wins when it
** is present and not empty, read as positive thousandths; else the scaled member
** (`quantity_milli`, `size_value_milli`) when it is a whole number above 0; else `fallback`.
*/
std::optional<std::int64_t> _draft_milli_value(const nlohmann::json& item,
                                               const char* decimal_member,
                                               const char* scaled_member,
                                               std::optional<std::int64_t> fallback);

/// A confidence from 0 to 1 with three decimals; a value that is not a finite number (numeric
/// text is read) gives 0.
double _confidence(const nlohmann::json& value);

/*
** A unit of the closed set ("g", "l", "kg", "lb", "ml", "oz", "gal", "count", "fl_oz"): the text
** is cut to 20 characters, trimmed, lower-cased and its blanks turned into "_"; "ct" and "ea" read
** as "count", "fl.oz" and "floz" as "fl_oz". Anything else is no unit.
*/
std::optional<std::string> _draft_unit(const nlohmann::json& value);

/// The member `name` of an object, or null when `object` is not an object or lacks it.
const nlohmann::json& _member(const nlohmann::json& object, const char* name);

}  // namespace quorvanta::receipts
