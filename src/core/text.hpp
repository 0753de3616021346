#pragma once
/// Text helpers over UTF-8 strings. White space is Unicode white space: the White_Space property
/// plus the ASCII separators U+001C-U+001F, so trimming and collapsing match the stored data.

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace quorvanta::text {

/// True for a Unicode white-space code point (including U+001C-U+001F).
bool is_space(char32_t c);

/// Strips leading and trailing whitespace.
std::string trim(std::string_view s);
/// Runs of whitespace become one blank; the ends are trimmed.
std::string collapse_whitespace(std::string_view s);
/// Splits on runs of whitespace, dropping empty pieces.
std::vector<std::string> split_whitespace(std::string_view s);
/// Splits on a separator, keeping empty pieces.
std::vector<std::string> split(std::string_view s, char separator);

/// Full Unicode case folding (one code point may fold to several: "ß" to "ss").
std::string casefold(std::string_view s);
/// Full Unicode lower and upper casing, without regard to locale.
std::string lower(std::string_view s);
std::string upper(std::string_view s);
/// ASCII-only lower casing, the folding of SQLite's NOCASE.
std::string ascii_lower(std::string_view s);
/// Unicode normalisation form C and compatibility form KC.
std::string nfc(std::string_view s);
std::string nfkc(std::string_view s);

/// Decodes UTF-8; invalid bytes become U+FFFD.
std::u32string to_u32(std::string_view s);
std::string from_u32(std::u32string_view s);
/// Replaces invalid UTF-8 sequences with U+FFFD.
std::string sanitize_utf8(std::string_view s);
bool is_valid_utf8(std::string_view s);
/// Number of code points.
std::size_t length(std::string_view s);
/// The first `n` code points (all of `s` when it is shorter).
std::string cut(std::string_view s, std::size_t n);

/// The parts one after another, and joined by `separator`, each made in one allocation of the
/// exact size (the texts joined may be as long as a whole uploaded file).
std::string concat(std::initializer_list<std::string_view> parts);
std::string join(std::initializer_list<std::string_view> parts, std::string_view separator);

bool starts_with_ci(std::string_view s, std::string_view prefix);
bool iequals_ascii(std::string_view a, std::string_view b);

/// The shortest text that reads back to the same double: positional with at least one decimal
/// ("1.0", "0.0001", "1500000000000000.0") while the decimal point sits at most 16 places right
/// of the first digit and fewer than 5 left of it, otherwise with an exponent of at least two
/// digits ("1e-05", "1e+16"); "nan", "inf" and "-inf" for the values that are not numbers.
std::string shortest_number_text(double value);

/// Switch values of the environment: "1", "on", "yes", "true" in any case, around blanks.
bool is_truthy(std::string_view value);

}  // namespace quorvanta::text
