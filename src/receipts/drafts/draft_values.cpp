/*
 * Reads single members of loosely typed JSON and turns them into text, whole numbers, thousandths,
 * confidences or units. Input of the wrong type or outside the range ends in an empty result, a
 * fallback or 0 rather than an exception, so callers can chain the readers without checking types
 * first. Lookups go through one function that yields null for a missing member, and each reader
 * accepts null. Text is trimmed and cut in one place, while numbers in text must fill the whole
 * text to count.
 */
#include "receipts/drafts/draft_values.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string_view>

#include "core/errors.hpp"
#include "core/money.hpp"
#include "core/text.hpp"

namespace quorvanta::receipts {

namespace {

constexpr std::int64_t MAX_WHOLE = std::numeric_limits<std::int64_t>::max();

/// The text form of a value; the values that count as nothing give empty text.
std::string text_form(const nlohmann::json& value) {
    // Zero, false, null and empty containers all become empty text, so an optional text reads them
    // as missing. A name given as the number 0 therefore counts as no name.
    switch (value.type()) {
        case nlohmann::json::value_t::string:
            return text::sanitize_utf8(value.get_ref<const std::string&>());
        case nlohmann::json::value_t::boolean:
            return value.get<bool>() ? "true" : "";
        case nlohmann::json::value_t::number_integer: {
            const auto number = value.get<std::int64_t>();
            return number == 0 ? "" : std::to_string(number);
        }
        case nlohmann::json::value_t::number_unsigned: {
            const auto number = value.get<std::uint64_t>();
            return number == 0 ? "" : std::to_string(number);
        }
        case nlohmann::json::value_t::number_float: {
            const double number = value.get<double>();
            return number == 0.0 ? "" : text::shortest_number_text(number);
        }
        case nlohmann::json::value_t::array:
        case nlohmann::json::value_t::object:
            // The replace handler matters because the default one throws on invalid UTF-8 inside a
            // nested string.
            return value.empty()
                       ? ""
                       : value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        default:
            return "";
    }
}

bool is_empty_text(const nlohmann::json& value) {
    return value.is_string() && text::trim(value.get_ref<const std::string&>()).empty();
}

/// A whole number spelled by a text: digits with an optional sign, blanks around.
std::optional<std::int64_t> whole_number_text(std::string_view raw) {
    const std::string trimmed = text::trim(raw);
    std::string_view s = trimmed;
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    std::int64_t magnitude = 0;
    for (const char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        // Tests before multiplying, because signed overflow is undefined. With 922337203685477580
        // read so far, a next digit of 7 reaches the maximum exactly and passes, while 8 is
        // refused.
        if (magnitude > (MAX_WHOLE - digit) / 10) return std::nullopt;  // beyond the range
        magnitude = magnitude * 10 + digit;
    }
    // "-0" is accepted as 0; any other negative number gives nothing.
    if (negative && magnitude != 0) return std::nullopt;
    return magnitude;
}

std::optional<double> number_text(std::string_view raw) {
    const std::string trimmed = text::trim(raw);
    std::string_view s = trimmed;
    // std::from_chars does not accept a leading plus, so it is removed first. The look at the next
    // character keeps "+-5" invalid instead of turning it into -5.
    if (s.size() > 1 && s.front() == '+' && s[1] != '-') s.remove_prefix(1);
    double number = 0.0;
    const auto [end, error] =
        std::from_chars(s.data(), s.data() + s.size(), number, std::chars_format::general);
    // The parse must end at the end of the text, so "0.9x" is refused. Words such as "inf" and
    // "nan" do parse and are left for the caller to reject.
    if (error != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return number;
}

}  // namespace

std::string _text(const nlohmann::json& value, std::size_t limit) {
    // Trimming before cutting keeps leading blanks from using up the limit.
    return text::cut(text::trim(text_form(value)), limit);
}

std::optional<std::string> _optional_text(const nlohmann::json& value, std::size_t limit) {
    std::string result = _text(value, limit);
    if (result.empty()) return std::nullopt;
    return result;
}

std::optional<std::int64_t> _nonnegative_int(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::boolean:
            // Booleans count as 1 and 0 here, unlike in the split indexes, where they are skipped.
            return value.get<bool>() ? 1 : 0;
        case nlohmann::json::value_t::number_integer: {
            const auto number = value.get<std::int64_t>();
            if (number < 0) return std::nullopt;
            return number;
        }
        case nlohmann::json::value_t::number_unsigned: {
            const auto number = value.get<std::uint64_t>();
            if (number > static_cast<std::uint64_t>(MAX_WHOLE)) return std::nullopt;
            return static_cast<std::int64_t>(number);
        }
        case nlohmann::json::value_t::number_float: {
            // Fractions are cut off, not rounded: 12.9 gives 12, and -0.5 gives 0 because it
            // truncates to negative zero. The text "12.9" gives nothing, as only digits are
            // accepted there.
            const double whole = std::trunc(value.get<double>());
            // 2^63 is the first double beyond the range; NaN fails both comparisons.
            if (!(whole >= 0.0 && whole < 9223372036854775808.0)) return std::nullopt;
            return static_cast<std::int64_t>(whole);
        }
        case nlohmann::json::value_t::string:
            return whole_number_text(value.get_ref<const std::string&>());
        default:
            return std::nullopt;
    }
}

std::optional<std::int64_t> _positive_milli(const nlohmann::json& value,
                                            std::optional<std::int64_t> fallback) {
    // Null and blank text mean "not given" and take the fallback without an attempt to parse them.
    if (value.is_null() || is_empty_text(value)) return fallback;
    std::int64_t milli = 0;
    try {
        switch (value.type()) {
            case nlohmann::json::value_t::number_integer:
                milli = scaled_integer_of_integer(value.get<std::int64_t>(), 1000, "Quantity");
                break;
            case nlohmann::json::value_t::number_float:
                milli = scaled_integer(value.get<double>(), 1000, "Quantity");
                break;
            case nlohmann::json::value_t::number_unsigned:
            case nlohmann::json::value_t::string:
                // Unsigned numbers go through text because they may exceed the signed 64-bit
                // range. The temporary string lives until the end of the statement, so the view
                // into it stays valid during the call.
                milli = scaled_integer(std::string_view(text_form(value)), 1000, "Quantity");
                break;
            default:
                return fallback;
        }
    } catch (const ValidationError&) {
        return fallback;  // not a number, not finite, or outside the range
    }
    // Zero and negative results take the fallback too, so a returned value is positive unless it
    // is the fallback itself.
    if (milli <= 0) return fallback;
    return milli;
}

std::optional<std::int64_t> _draft_milli_value(const nlohmann::json& item,
                                               const char* decimal_member,
                                               const char* scaled_member,
                                               std::optional<std::int64_t> fallback) {
    const nlohmann::json& decimal = _member(item, decimal_member);
    // A decimal member that is present decides alone, even when it is unreadable: quantity "abc"
    // beside quantity_milli 2000 gives the fallback, not 2000. A canonical draft has only the
    // scaled member, so normalizing it again reads its thousandths unchanged.
    if (!decimal.is_null() && !is_empty_text(decimal)) return _positive_milli(decimal, fallback);
    const auto scaled = _nonnegative_int(_member(item, scaled_member));
    if (scaled && *scaled >= 1) return scaled;
    return fallback;
}

double _confidence(const nlohmann::json& value) {
    std::optional<double> number;
    if (value.is_number()) {
        number = value.get<double>();
    } else if (value.is_boolean()) {
        number = value.get<bool>() ? 1.0 : 0.0;
    } else if (value.is_string()) {
        number = number_text(value.get_ref<const std::string&>());
    }
    // The finite test must come before clamping, which would turn infinity into a full confidence
    // of 1 and let NaN through.
    if (!number || !std::isfinite(*number)) return 0.0;
    const double clamped = std::clamp(*number, 0.0, 1.0);
    // Rounds to three decimals: 0.8567 becomes 857 thousandths and then 0.857. A value given as a
    // percentage, such as 85, has already been clamped to 1.
    return std::round(clamped * 1000.0) / 1000.0;
}

std::optional<std::string> _draft_unit(const nlohmann::json& value) {
    static constexpr std::array<std::string_view, 9> UNITS = {"g",  "l",   "kg",    "lb",   "ml",
                                                              "oz", "gal", "count", "fl_oz"};
    const std::string lowered = text::lower(text::trim(text::cut(text_form(value), 20)));
    std::u32string code_points = text::to_u32(lowered);
    for (char32_t& c : code_points) {
        // Inner blanks become underscores so that "FL OZ" matches "fl_oz". This works on code
        // points because a blank outside ASCII takes several bytes in UTF-8.
        if (text::is_space(c)) c = U'_';
    }
    const std::string unit = text::from_u32(code_points);
    if (unit == "ct" || unit == "ea") return "count";
    if (unit == "fl.oz" || unit == "floz") return "fl_oz";
    for (const std::string_view known : UNITS) {
        if (unit == known) return unit;
    }
    // An unknown unit is not passed on as text, so callers either use a default or drop the value
    // that belongs to it.
    return std::nullopt;
}

const nlohmann::json& _member(const nlohmann::json& object, const char* name) {
    // Static, so the returned reference to null stays valid. Otherwise the reference points into
    // `object`, which must therefore outlive its use.
    static const nlohmann::json NONE;
    if (!object.is_object()) return NONE;
    // Uses `find` because `operator[]` on a const json requires the key to exist.
    const auto found = object.find(name);
    return found == object.end() ? NONE : *found;
}

}  // namespace quorvanta::receipts
