/*
 * Turns stored values into the text a page shows: cents and millicents, ISO dates and times, byte
 * counts and JSON evidence. The `money` functions and the JSON money path meet in
 * `money_from_digits`, which works on decimal digits so that no amount passes through a narrower
 * type. The date displays run from `parse_iso` through an optional shift to local time into
 * `format_moment`, and a text that does not parse comes back unchanged. Nothing is kept between
 * calls, but local times depend on the time zone of the process.
 */
#include "shell/filters.hpp"

#include <unicode/uchar.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "shell/route_helpers.hpp"

namespace quorvanta::filters {

namespace {

// Indexed with month - 1, so a caller must have checked that the month is 1 to 12.
constexpr const char* MONTH_NAMES[] = {"January",   "February", "March",    "April",
                                       "May",       "June",     "July",     "August",
                                       "September", "October",  "November", "December"};
constexpr const char* MONTH_ABBREVIATIONS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::string_view EMPTY_VALUE = "\u2014";

// Negates in unsigned arithmetic because the smallest 64-bit value has no positive signed
// counterpart; here it gives 2^63 without overflow.
std::uint64_t magnitude_of(std::int64_t value) {
    return value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
}

// Puts a comma before a digit when the count of digits from there to the end is a multiple of
// three: in "1234567" that holds with 6 and 3 digits left, giving "1,234,567". Takes digits only,
// since a leading sign would be counted too and "-123" would become "-,123".
std::string with_thousands(std::string_view digits) {
    std::string out;
    out.reserve(digits.size() + digits.size() / 3);
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

/// Whole cents given as decimal digits of the magnitude and a sign, as `money` writes them.
std::string money_from_digits(bool negative, std::string digits) {
    // Pads to three digits so that one dollar digit always stands before the two cent digits: "5"
    // becomes "005" and is shown as $0.05.
    if (digits.size() < 3) digits.insert(0, 3 - digits.size(), '0');
    const std::string_view all(digits);
    std::string_view dollars = all.substr(0, all.size() - 2);
    while (dollars.size() > 1 && dollars.front() == '0') dollars.remove_prefix(1);
    return std::string(negative ? "-$" : "$") + with_thousands(dollars) + "." +
           std::string(all.substr(all.size() - 2));
}

/// `magnitude` in units of 10^-decimals, written with comma thousands separators.
std::string decimal_with_thousands(std::uint64_t magnitude, int decimals) {
    // `decimals` must be at least 1: a remainder of zero is already one character long, so the
    // padding length below would wrap around for 0.
    std::uint64_t unit = 1;
    for (int i = 0; i < decimals; ++i) unit *= 10;
    // The remainder loses its leading zeros as text and gets them back here: 10005 with four
    // decimals leaves "5", padded to "0005", for "1.0005".
    std::string fraction = std::to_string(magnitude % unit);
    fraction.insert(0, static_cast<std::size_t>(decimals) - fraction.size(), '0');
    return with_thousands(std::to_string(magnitude / unit)) + "." + fraction;
}

// The fields as written in the text, with no zone applied. A date without a time keeps hour,
// minute and second at zero.
struct IsoTime {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    std::optional<int> offset_seconds;  ///< east of UTC; none for a time without an offset
};

// Reads exactly `count` ASCII digits at `i`. Only on success are `i` moved and `out` set, so a
// failed read leaves both as they were.
bool read_digits(std::string_view s, std::size_t& i, std::size_t count, int& out) {
    if (i + count > s.size()) return false;
    int value = 0;
    for (std::size_t k = 0; k < count; ++k) {
        const char c = s[i + k];
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    out = value;
    i += count;
    return true;
}

bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month must already be 1 to 12, as it indexes the table; `parse_iso` tests that range first
// in the same condition.
int days_in_month(int year, int month) {
    static constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && is_leap(year) ? 29 : DAYS[month - 1];
}

/// Fractional seconds: "." or "," and at least one digit; they never change the minute shown.
bool skip_fraction(std::string_view s, std::size_t& i) {
    // A missing fraction counts as success, so callers need not look for the separator themselves.
    if (i >= s.size() || (s[i] != '.' && s[i] != ',')) return true;
    const std::size_t start = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    // Demands a digit after the separator: "10:00:05." fails.
    return i > start;
}

/// "Z", "+HH", "+HHMM", "+HH:MM" or "+HH:MM:SS[.ffffff]" (or "-"), up to the end of the text.
std::optional<int> parse_offset(std::string_view s) {
    if (s == "Z" || s == "z") return 0;
    if (s.empty() || (s[0] != '+' && s[0] != '-')) return std::nullopt;
    const int sign = s[0] == '-' ? -1 : 1;
    std::size_t i = 1;
    int hours = 0, minutes = 0, seconds = 0;
    if (!read_digits(s, i, 2, hours)) return std::nullopt;
    // Minutes follow either directly or after a colon, and seconds only in the colon form.
    // Whatever is left over is caught by the end-of-text test below.
    if (i < s.size() && s[i] != ':') {
        if (!read_digits(s, i, 2, minutes)) return std::nullopt;
    } else if (i < s.size()) {
        ++i;
        if (!read_digits(s, i, 2, minutes)) return std::nullopt;
        if (i < s.size() && s[i] == ':') {
            ++i;
            if (!read_digits(s, i, 2, seconds) || !skip_fraction(s, i)) return std::nullopt;
        }
    }
    if (i != s.size() || minutes > 59 || seconds > 59) return std::nullopt;
    // "+05:30" gives 5 * 3600 + 30 * 60 = 19800, and "-0500" gives -18000. The hours have no check
    // of their own; the limit of less than a day on the total rejects "+24:00".
    const int total = hours * 3600 + minutes * 60 + seconds;
    if (total >= 24 * 3600) return std::nullopt;
    return sign * total;
}

/// "YYYY-MM-DD", optionally followed by "T" or a blank, "HH[:MM[:SS[.f]]]" and an offset.
std::optional<IsoTime> parse_iso(std::string_view s) {
    IsoTime t;
    std::size_t i = 0;
    // Each index is tested against the length before the separator is read, and `i++` steps over
    // it, so the order of these conditions matters.
    if (!read_digits(s, i, 4, t.year) || i >= s.size() || s[i++] != '-' ||
        !read_digits(s, i, 2, t.month) || i >= s.size() || s[i++] != '-' ||
        !read_digits(s, i, 2, t.day)) {
        return std::nullopt;
    }
    if (t.year < 1 || t.month < 1 || t.month > 12 || t.day < 1 ||
        t.day > days_in_month(t.year, t.month)) {
        return std::nullopt;
    }
    // A date alone is complete: it stands for midnight with no offset.
    if (i == s.size()) return t;
    if (s[i] != 'T' && s[i] != ' ') return std::nullopt;
    ++i;
    if (!read_digits(s, i, 2, t.hour)) return std::nullopt;
    if (i < s.size() && s[i] == ':') {
        ++i;
        if (!read_digits(s, i, 2, t.minute)) return std::nullopt;
        if (i < s.size() && s[i] == ':') {
            ++i;
            if (!read_digits(s, i, 2, t.second) || !skip_fraction(s, i)) return std::nullopt;
        }
    }
    // Hour 24 and a leap second written as 60 are rejected, not carried over.
    if (t.hour > 23 || t.minute > 59 || t.second > 59) return std::nullopt;
    // Anything after the time must be one whole offset, so a blank before it, as in "2026-08-01
    // 10:00 +02:00", makes the text invalid.
    if (i < s.size()) {
        t.offset_seconds = parse_offset(s.substr(i));
        if (!t.offset_seconds) return std::nullopt;
    }
    return t;
}

/// The moment in local time; std::nullopt when it falls outside years 1 to 9999.
std::optional<std::tm> to_local(const IsoTime& t, int offset_seconds) {
    std::tm fields{};
    fields.tm_year = t.year - 1900;
    fields.tm_mon = t.month - 1;
    fields.tm_mday = t.day;
    fields.tm_hour = t.hour;
    fields.tm_min = t.minute;
    fields.tm_sec = t.second;
    // `timegm` reads the fields as if they were UTC; taking off the offset then gives the true
    // moment, so 10:00 at +02:00 becomes 08:00 UTC.
    const std::time_t moment = timegm(&fields) - offset_seconds;
    std::tm local{};
    if (!localtime_r(&moment, &local)) return std::nullopt;
    // The shift can carry a time at the edge of year 1 or 9999 out of the range that `parse_iso`
    // accepts.
    if (local.tm_year + 1900 < 1 || local.tm_year + 1900 > 9999) return std::nullopt;
    return local;
}

// Hours 0 and 12 both show as 12, told apart by AM and PM: hour 0, minute 5 on 1 August 2026 gives
// "Aug 1, 2026 · 12:05 AM".
std::string format_moment(int year, int month, int day, int hour, int minute) {
    const int hour12 = hour % 12 == 0 ? 12 : hour % 12;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s %d, %d \u00b7 %d:%02d %s", MONTH_ABBREVIATIONS[month - 1],
                  day, year, hour12, minute, hour < 12 ? "AM" : "PM");
    return buf;
}

// A time with an offset is always converted to local time. One without is shown as written, unless
// `naive_is_utc` asks for it to be converted from UTC; only then does the zero default for the
// offset come into play.
std::string format_datetime(std::string_view value, bool naive_is_utc) {
    const auto t = parse_iso(value);
    if (!t) return std::string(value);
    if (!t->offset_seconds && !naive_is_utc) {
        return format_moment(t->year, t->month, t->day, t->hour, t->minute);
    }
    const auto local = to_local(*t, t->offset_seconds.value_or(0));
    if (!local) return std::string(value);
    return format_moment(local->tm_year + 1900, local->tm_mon + 1, local->tm_mday, local->tm_hour,
                         local->tm_min);
}

// Printable in a quoted text literal: every character except the blank-like separators, control,
// format, surrogate, private-use and unassigned code points (the blank itself is printable).
bool is_printable(char32_t c) {
    // The blank belongs to the space separators refused below, so it must be accepted first. A
    // no-break space is refused and ends up as \xa0.
    if (c == ' ') return true;
    switch (u_charType(static_cast<UChar32>(c))) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_SURROGATE:
        case U_PRIVATE_USE_CHAR:
        case U_UNASSIGNED:
        case U_SPACE_SEPARATOR:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
            return false;
        default:
            return true;
    }
}

/*
** A text as a quoted literal: in single quotes, or in double quotes when the text holds a single
** quote and no double quote; the chosen quote and the backslash are escaped with a backslash,
** tab, line feed and carriage return as \t \n \r, other unprintable characters as \xhh,
** \uhhhh or \Uhhhhhhhh.
*/
std::string quoted_text_literal(const std::string& s) {
    // Works on code points, not bytes, so a character of several bytes is kept or escaped as one.
    const std::u32string code_points = text::to_u32(s);
    const bool has_single = code_points.find(U'\'') != std::u32string::npos;
    const bool has_double = code_points.find(U'"') != std::u32string::npos;
    // The text it's comes out as "it's" with nothing escaped; a text holding both kinds of quote
    // gets single quotes, and only its single quotes are escaped.
    const char32_t quote = has_single && !has_double ? U'"' : U'\'';
    std::string out(1, static_cast<char>(quote));
    for (char32_t c : code_points) {
        if (c == quote || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (is_printable(c)) {
            out += text::from_u32(std::u32string_view(&c, 1));
        } else {
            char buf[16];
            const auto v = static_cast<unsigned>(c);
            if (v < 0x100) {
                std::snprintf(buf, sizeof buf, "\\x%02x", v);
            } else if (v < 0x10000) {
                std::snprintf(buf, sizeof buf, "\\u%04x", v);
            } else {
                std::snprintf(buf, sizeof buf, "\\U%08x", v);
            }
            out += buf;
        }
    }
    out += static_cast<char>(quote);
    return out;
}

/*
** The evidence value text: a text as it is at the top level and as a quoted literal inside a list
** or object; none as "None", booleans as "True" and "False", numbers in their shortest
** round-trip text, lists as "[a, b]" and objects as "{'key': value}".
*/
std::string evidence_value_text(const nlohmann::json& value, bool nested) {
    // Calls itself with `nested` set for each element and member, so only a top-level text stays
    // unquoted: an object with key a and a list of "x" and null becomes {'a': ['x', None]}. Signed
    // and unsigned integers have separate cases so that values above the signed 64-bit range keep
    // their digits.
    switch (value.type()) {
        case nlohmann::json::value_t::null:
            return "None";
        case nlohmann::json::value_t::boolean:
            return value.get<bool>() ? "True" : "False";
        case nlohmann::json::value_t::number_integer:
            return std::to_string(value.get<std::int64_t>());
        case nlohmann::json::value_t::number_unsigned:
            return std::to_string(value.get<std::uint64_t>());
        case nlohmann::json::value_t::number_float:
            return text::shortest_number_text(value.get<double>());
        case nlohmann::json::value_t::string: {
            const auto& s = value.get_ref<const std::string&>();
            return nested ? quoted_text_literal(s) : s;
        }
        case nlohmann::json::value_t::array: {
            std::string out = "[";
            for (std::size_t i = 0; i < value.size(); ++i) {
                if (i > 0) out += ", ";
                out += evidence_value_text(value[i], true);
            }
            return out + "]";
        }
        case nlohmann::json::value_t::object: {
            std::string out = "{";
            bool first = true;
            for (const auto& [key, member] : value.items()) {
                if (!first) out += ", ";
                first = false;
                out += quoted_text_literal(key) + ": " + evidence_value_text(member, true);
            }
            return out + "}";
        }
        default:
            return value.dump();
    }
}

/// `money` of a JSON number cut to a whole number; none for infinities and not-a-number.
std::optional<std::string> money_of_number(const nlohmann::json& value) {
    // `is_number_integer` is also true for unsigned values, so these are excluded here and handled
    // next; read as signed, a large one would change its value.
    if (value.is_number_integer() && !value.is_number_unsigned()) {
        return money(value.get<std::int64_t>());
    }
    if (value.is_number_unsigned())
        return money_from_digits(false, std::to_string(value.get<std::uint64_t>()));
    // Cuts toward zero: 1999.9 becomes 1999 and shows as $19.99. The value must be a number, since
    // `get` throws for other JSON types.
    const double whole = std::trunc(value.get<double>());
    if (!std::isfinite(whole)) return std::nullopt;
    // The largest finite double has 309 digits before the point, which fits. The sign is passed
    // separately, so -0.5, cut to zero, shows as $0.00 without a minus.
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.0f", std::fabs(whole));
    return money_from_digits(whole < 0, buf);
}

}  // namespace

// No amount shows as $0.00, unlike in `cents_input`. The explicit Int128 selects the overload
// below.
std::string money(std::optional<std::int64_t> cents) { return money(Int128{cents.value_or(0)}); }

// The sign is taken off before grouping so that only digits are counted: -123456 becomes "123456"
// and then -$1,234.56.
std::string money(Int128 cents) {
    std::string digits = integer_text(cents);
    const bool negative = digits.front() == '-';
    if (negative) digits.erase(digits.begin());
    return money_from_digits(negative, std::move(digits));
}

// Plain text without dollar sign or commas, and empty for no amount: -1234567 gives "-12345.67".
// Dividing the magnitude and writing the sign apart keeps the minus of small amounts, as in
// "-0.05" for -5, where the whole dollars are zero.
std::string cents_input(std::optional<std::int64_t> cents) {
    if (!cents) return "";
    const std::uint64_t magnitude = magnitude_of(*cents);
    char buf[48];
    std::snprintf(buf, sizeof buf, "%s%llu.%02llu", *cents < 0 ? "-" : "",
                  static_cast<unsigned long long>(magnitude / 100),
                  static_cast<unsigned long long>(magnitude % 100));
    return buf;
}

std::string unit_price(std::optional<std::int64_t> millicents) {
    const std::int64_t value = millicents.value_or(0);
    const std::uint64_t magnitude = magnitude_of(value);
    // The number of decimals is chosen on the unrounded value: 99995 millicents are below one
    // dollar and keep four decimals even though they round up to 1.0000.
    const bool below_one_dollar = magnitude < 100000;
    // One dollar is 100000 millicents, so 10 of them make the fourth decimal and 1000 make a cent.
    const std::uint64_t step = below_one_dollar ? 10 : 1000;  // millicents per last digit
    // Rounds halves away from zero, as it works on the magnitude: 12345 gives 1234 remainder 5,
    // hence 1235 and $0.1235, while 123456 gives 123 remainder 456 and $1.23.
    const std::uint64_t rounded = magnitude / step + (magnitude % step >= step / 2 ? 1 : 0);
    return std::string(value < 0 ? "$-" : "$") +
           decimal_with_thousands(rounded, below_one_dollar ? 4 : 2);
}

// "2026-08" becomes "August 2026". A full date splits into three parts and, like any other text
// that is not a year and month, is returned unchanged.
std::string month_name(std::string_view value) {
    const auto parts = text::split(value, '-');
    if (parts.size() != 2) return std::string(value);
    const auto year = parse_whole_number(parts[0]);
    const auto month = parse_whole_number(parts[1]);
    if (!year || !month || *month < 1 || *month > 12) return std::string(value);
    return std::string(MONTH_NAMES[*month - 1]) + " " + std::to_string(*year);
}

std::string human_datetime(std::string_view value) { return format_datetime(value, false); }

// A date alone counts as midnight UTC here, so in a zone west of UTC it shows a time on the day
// before.
std::string utc_datetime(std::string_view value) { return format_datetime(value, true); }

// Unlike `utc_datetime`, takes a time without an offset as local time. Fractions of a second were
// dropped in parsing, so the result is exact to the second only.
std::optional<std::chrono::system_clock::time_point> iso_moment(std::string_view value) {
    const auto t = parse_iso(value);
    if (!t) return std::nullopt;
    std::tm fields{};
    fields.tm_year = t->year - 1900;
    fields.tm_mon = t->month - 1;
    fields.tm_mday = t->day;
    fields.tm_hour = t->hour;
    fields.tm_min = t->minute;
    fields.tm_sec = t->second;
    std::time_t moment = 0;
    if (t->offset_seconds) {
        moment = timegm(&fields) - *t->offset_seconds;
    } else {
        fields.tm_isdst = -1;  // the local zone decides whether summer time applies
        moment = std::mktime(&fields);
        if (moment == static_cast<std::time_t>(-1)) return std::nullopt;
    }
    return std::chrono::system_clock::from_time_t(moment);
}

// No size counts as zero and shows as "0 B".
std::string file_size(std::optional<std::int64_t> bytes) {
    const std::int64_t value = bytes.value_or(0);
    if (value < 1024) return std::to_string(value) + " B";
    // Sizes are shown, never summed, so a binary fraction rounded to one decimal is exact enough.
    double size = static_cast<double>(value);
    const char* unit = "GB";
    // Stops at the first unit that brings the size below 1024: 1536 bytes give "1.5 KB". GB is the
    // last unit, so two tebibytes show as "2048.0 GB".
    for (const char* candidate : {"KB", "MB", "GB"}) {
        size /= 1024.0;
        unit = candidate;
        if (size < 1024.0) break;
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f %s", size, unit);
    return buf;
}

std::string quality_evidence_value(const nlohmann::json& value, std::string_view key) {
    // Money comes first, but only for real numbers: a null under such a key gets the dash, not
    // $0.00, and a text stays text. An infinity or not-a-number yields no money and falls through
    // to the plain number text.
    if (key.ends_with("_cents") && value.is_number()) {
        if (auto shown = money_of_number(value)) return *shown;
    }
    if (value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty())) {
        return std::string(EMPTY_VALUE);
    }
    return evidence_value_text(value, false);
}

std::string json_island(const nlohmann::json& value) {
    // The replace handler puts U+FFFD in place of invalid UTF-8, where the default handler would
    // throw. Other non-ASCII characters stay unescaped, which is why the two line separators need
    // handling below.
    const std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '<') {
            out += "\\u003c";
        } else if (c == '>') {
            out += "\\u003e";
        } else if (c == '&') {
            out += "\\u0026";
        } else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
                   (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
            // U+2028 and U+2029 are the bytes E2 80 A8 and E2 80 A9; the first byte is replaced by
            // the whole escape and the other two are skipped.
            out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace quorvanta::filters
