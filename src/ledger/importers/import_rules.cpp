/*
 * Holds the conversions that turn cell values into dates, cents, warning literals, identities and
 * source names. read_date tries a fixed list of layouts through parse_layout and returns one
 * canonical form, while read_amount cleans the text and leaves the arithmetic to scaled_integer.
 * Both report bad input as a RowProblem that quotes the cell through value_literal. The functions
 * share no state, so they can be called in any order.
 */
#include "ledger/importers/import_rules.hpp"

#include <algorithm>
#include <cstdio>

#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "core/money.hpp"
#include "core/text.hpp"

namespace quorvanta::ledger {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly `count` digits, or 1 to 2 digits when `count` is 0, at `pos`.
std::optional<int> read_number(std::string_view s, std::size_t& pos, int count) {
    // At most four digits are read, so the value cannot overflow. On failure `pos` may already
    // have moved, and the caller has to give up on the layout.
    const std::size_t start = pos;
    const std::size_t limit = count == 0 ? 2 : static_cast<std::size_t>(count);
    int value = 0;
    while (pos < s.size() && pos - start < limit && is_digit(s[pos])) {
        value = value * 10 + (s[pos] - '0');
        ++pos;
    }
    const std::size_t read = pos - start;
    if (read == 0 || (count != 0 && read != static_cast<std::size_t>(count))) return std::nullopt;
    return value;
}

struct DateParts {
    int year = 0, month = 0, day = 0;
};

// One date layout: the order of year (four or two digits), month and day, and the separator.
enum class Layout { YMD_DASH, MDY4_SLASH, MDY2_SLASH, YMD_SLASH };

// Matches the whole text against one layout. No text fits two of them: a slash date starting with
// four digits fails the month-first layouts, whose first number stops after two digits and then
// finds no slash.
std::optional<DateParts> parse_layout(std::string_view s, Layout layout) {
    std::size_t pos = 0;
    auto separator = [&](char sep) {
        if (pos < s.size() && s[pos] == sep) {
            ++pos;
            return true;
        }
        return false;
    };
    DateParts parts;
    std::optional<int> a, b, c;
    switch (layout) {
        case Layout::YMD_DASH:
        case Layout::YMD_SLASH: {
            const char sep = layout == Layout::YMD_DASH ? '-' : '/';
            if (!(a = read_number(s, pos, 4)) || !separator(sep) || !(b = read_number(s, pos, 0)) ||
                !separator(sep) || !(c = read_number(s, pos, 0))) {
                return std::nullopt;
            }
            parts = {*a, *b, *c};
            break;
        }
        case Layout::MDY4_SLASH:
        case Layout::MDY2_SLASH: {
            const int year_digits = layout == Layout::MDY4_SLASH ? 4 : 2;
            if (!(a = read_number(s, pos, 0)) || !separator('/') || !(b = read_number(s, pos, 0)) ||
                !separator('/') || !(c = read_number(s, pos, year_digits))) {
                return std::nullopt;
            }
            int year = *c;
            // 68 becomes 2068 and 69 becomes 1969.
            if (year_digits == 2) year += year >= 69 ? 1900 : 2000;
            parts = {year, *a, *b};
            break;
        }
    }
    // Leftover text is refused. This keeps "1/2/2024" from passing as a two-digit year 20 with
    // "24" behind it.
    if (pos != s.size() || !is_valid_date(parts.year, parts.month, parts.day)) return std::nullopt;
    return parts;
}

}  // namespace

bool CellValue::is_blank() const { return type == Type::ABSENT || text::trim(text).empty(); }

std::string quoted_literal(std::string_view value) {
    const bool has_single = value.find('\'') != std::string_view::npos;
    const bool has_double = value.find('"') != std::string_view::npos;
    // Double quotes are used only when that saves escaping: it's becomes "it's", while text
    // holding both kinds stays in single quotes with its single quotes escaped.
    const char quote = has_single && !has_double ? '"' : '\'';
    std::string out(1, quote);
    for (char c : value) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '\\' || c == quote) {
            out.push_back('\\');
            out.push_back(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            // Bytes from 0x80 up pass through unchanged further down, so UTF-8 text stays readable
            // in the warning.
            out += "\\t";
        } else if (u < 0x20 || u == 0x7f) {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\x%02x", static_cast<unsigned>(u));
            out += buffer;
        } else {
            out.push_back(c);
        }
    }
    out.push_back(quote);
    return out;
}

std::string value_literal(const CellValue& value) {
    switch (value.type) {
        case CellValue::Type::ABSENT:
            return "''";
        case CellValue::Type::TEXT:
            return quoted_literal(value.text);
        default:
            return value.text;
    }
}

bool is_valid_date(int year, int month, int day) {
    // The month must be checked before it indexes DAYS.
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1) return false;
    static constexpr int DAYS[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Century years are leap years only when divisible by 400: 2000 has a 29 February, 1900 does
    // not.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    const int last = month == 2 && leap ? 29 : DAYS[month - 1];
    return day <= last;
}

std::string format_date(int year, int month, int day) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d", year, month, day);
    return buffer;
}

// An absent value has empty text, which fits no layout and fails as "invalid date ''". A number
// cell fails too: 45000 is reported bare, without quotes.
std::string read_date(const CellValue& value) {
    if (value.type == CellValue::Type::DATE) return value.text;
    const std::string trimmed = text::trim(value.text);
    for (Layout layout :
         {Layout::YMD_DASH, Layout::MDY4_SLASH, Layout::MDY2_SLASH, Layout::YMD_SLASH}) {
        if (const auto parts = parse_layout(trimmed, layout)) {
            return format_date(parts->year, parts->month, parts->day);
        }
    }
    throw RowProblem("invalid date " + value_literal(value));
}

std::int64_t read_amount(const CellValue& value, bool decimal_comma) {
    if (value.is_blank()) throw RowProblem("amount is blank");
    std::string cleaned = text::trim(value.text);
    // A period in the text means the commas are grouping, so "1,234.50" keeps its value in either
    // mode. This has to run before the commas are removed below.
    if (decimal_comma && cleaned.find('.') == std::string::npos) {
        std::replace(cleaned.begin(), cleaned.end(), ',', '.');
    }
    // Removing "$" before the test for parentheses lets "$(5.00)" count as negative as well as
    // "($5.00)".
    std::erase_if(cleaned, [](char c) { return c == '$' || c == ','; });
    if (cleaned.size() >= 2 && cleaned.front() == '(' && cleaned.back() == ')') {
        // "($1,234.50)" arrives here as "(1234.50)", becomes "-1234.50" and ends as -123450 cents.
        // The inner trim allows for "( 12.00 )".
        cleaned = "-" + text::trim(std::string_view(cleaned).substr(1, cleaned.size() - 2));
    }
    try {
        return scaled_integer(std::string_view(cleaned), 100, "Amount");
    } catch (const ValidationError& e) {
        // The exception type is changed so that a bad amount costs its own row and not the whole
        // file; the reason is kept in the text.
        throw RowProblem("invalid amount " + value_literal(value) + ": " + e.what());
    }
}

std::string trimmed(std::string_view value) {
    // front() and back() are undefined on an empty view.
    if (value.empty()) return {};
    const auto ascii_kept = [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x80 && !text::is_space(u);
    };
    // Cells mostly begin and end with visible ASCII; only the others need decoding to trim.
    if (ascii_kept(value.front()) && ascii_kept(value.back())) return std::string(value);
    return text::trim(value);
}

std::string without_control_characters(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // The cast matters where char is signed: bytes of multi-byte UTF-8 characters would be
        // negative and get dropped. Line breaks go without a space in their place, so "a\nb" gives
        // "ab".
        if (static_cast<unsigned char>(c) >= 0x20 || c == '\t') out.push_back(c);
    }
    return out;
}

// Only the material is hashed; the prefix stands in clear before the 64 hex digits. Any change in
// how a caller builds the material changes the identity of the same row.
std::string identity_digest(std::string_view prefix, std::string_view material) {
    return std::string(prefix) + crypto::sha256_hex(material);
}

// A name ending in a slash gives an empty result.
std::string base_file_name(std::string_view file_name) {
    const auto slash = file_name.find_last_of("/\\");
    return std::string(slash == std::string_view::npos ? file_name : file_name.substr(slash + 1));
}

std::string file_suffix(std::string_view file_name) {
    const std::string base = base_file_name(file_name);
    const auto dot = base.rfind('.');
    // A leading dot marks no suffix, and neither does a trailing one: ".csv" and "may." both give
    // "", while "may.2024.CSV" gives ".csv".
    if (dot == std::string::npos || dot == 0 || dot + 1 == base.size()) return "";
    return text::ascii_lower(std::string_view(base).substr(dot));
}

// Key "ally" with "exports/may.csv" gives "ally:may.csv".
std::string source_for(std::string_view institution, std::string_view fallback,
                       std::string_view file_name) {
    return std::string(institution.empty() ? fallback : institution) + ":" +
           base_file_name(file_name);
}

}  // namespace quorvanta::ledger
